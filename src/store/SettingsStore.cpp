#include "store/SettingsStore.h"

#include <sys/stat.h>

#include <charconv>
#include <utility>

#include "SettingsPath.h"
#include "Sqlite.h"
#include "base/Clock.h"
#include "store/Files.h"
#include "store/Text.h"

namespace store {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A rewrite of the same key within this window of its last commit is held in memory.
constexpr auto kCoalesceWindow = std::chrono::milliseconds(1);

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS settings ("
    " application TEXT NOT NULL COLLATE NOCASE,"
    " section TEXT NOT NULL COLLATE NOCASE,"
    " key TEXT NOT NULL COLLATE NOCASE,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY (application, section, key)"
    ") WITHOUT ROWID";

}  // namespace

struct SettingsStore::Impl {
    explicit Impl(std::string fixedPath) : path(std::move(fixedPath)) {}

    SettingsPath path;

    // The connection and its statements belong to openPath, the file (openDev, openIno).
    sqlite3* db = nullptr;
    std::string openPath;
    dev_t openDev = 0;
    ino_t openIno = 0;
    std::string errorPrefix;
    bool hasTable = false;
    bool writable = false;  // WAL and the table are in place
    sqlite::Statement select, upsert, remove, dataVersion;
    // Connections opened, for ChangeStamp(): SQLite's data version restarts with each one.
    uint64_t connections = 0;

    // The key committed last and when; a held value belongs to that key.
    bool haveLast = false;
    std::string lastApp, lastSection, lastKey;
    SteadyClock::time_point lastCommit{};
    bool held = false;
    std::string heldValue;

    std::function<void()> notifier;

    // The 1 ms coalescing window is timed by clk::SteadyNow, which tests replace.
    static SteadyClock::time_point Now() { return clk::SteadyNow(); }

    // The file operations should use now (follows the environment unless fixed).
    const std::string& CurrentPath() { return path.current(); }

    // Closes the file; a held value stays held.
    void CloseConnection() noexcept {
        select = {};
        upsert = {};
        remove = {};
        dataVersion = {};
        sqlite::Close(db);
        openPath.clear();
        hasTable = writable = false;
    }

    // Moves to the file of the current path: a value held for the previous file is
    // committed there first (or dropped with the error when that fails).
    void FollowPath() {
        const std::string& current = CurrentPath();
        if (db == nullptr || current == openPath) return;
        try {
            CommitHeld();
        } catch (...) {
            CloseConnection();
            haveLast = held = false;
            throw;
        }
        CloseConnection();
        haveLast = false;
    }

    // A store deleted or replaced under the open connection (by the companion or an
    // operator) would swallow every later write: reopen by name instead.
    void ReopenIfReplaced() {
        if (db == nullptr) return;
        struct stat st {};
        if (::stat(openPath.c_str(), &st) != 0 || st.st_dev != openDev || st.st_ino != openIno) {
            CloseConnection();
        }
    }

    void OpenConnection(const std::string& file) {
        errorPrefix = "settings store " + file;
        // Never created here: a read of a missing store creates nothing, and a write has
        // created the file with mode 0600 first.
        db = sqlite::Open(file, sqlite::Create::No, errorPrefix);
        openPath = file;
        ++connections;
        try {
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) ThrowSettingsErrno("cannot open", file);
            openDev = st.st_dev;
            openIno = st.st_ino;
            hasTable = sqlite::HasTable(db, "settings", errorPrefix);
        } catch (...) {
            CloseConnection();
            throw;
        }
    }

    // For reads: opens an existing file, never creating one. False when there is no
    // store or no table yet. Callers have called FollowPath().
    bool OpenForRead() {
        ReopenIfReplaced();
        if (db == nullptr) {
            const std::string& file = CurrentPath();
            if (!PathExists(file)) return false;
            OpenConnection(file);
        }
        if (!hasTable) hasTable = sqlite::HasTable(db, "settings", errorPrefix);
        return hasTable;
    }

    // For writes: creates the folder, the file and the table as needed. Callers have
    // called FollowPath().
    void OpenForWrite() {
        ReopenIfReplaced();
        if (db == nullptr) {
            const std::string file = CurrentPath();
            if (!PathExists(file)) CreatePrivateSettingsFile(file);
            OpenConnection(file);
        }
        if (writable) return;
        // Only a write switches the journal mode: it writes to the file.
        sqlite::UseWal(db, errorPrefix);
        sqlite::Exec(db, kSchema, errorPrefix);
        hasTable = writable = true;
    }

    sqlite::Statement& Prepared(sqlite::Statement& s, const char* sql) {
        if (!s) s = sqlite::Statement(db, sql, errorPrefix);
        return s;
    }

    void Commit(std::string_view app, std::string_view section, std::string_view key,
                std::string_view value) {
        OpenForWrite();
        auto& s = Prepared(upsert,
                           "INSERT INTO settings (application, section, key, value)"
                           " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (application, section, key)"
                           " DO UPDATE SET value = excluded.value");
        sqlite::ResetGuard guard(s);
        BindName(s, app, section, key);
        s.BindText(4, value);
        s.Step();
    }

    // Parameters ?1 to ?3 of the statements that name one key.
    static void BindName(sqlite::Statement& s, std::string_view app, std::string_view section,
                         std::string_view key) {
        s.BindText(1, app);
        s.BindText(2, section);
        s.BindText(3, key);
    }

    // What every operation other than a held write does first.
    void BeginOperation() {
        FollowPath();
        CommitHeld();
    }

    // Commits the held value, if any. On failure it stays held and the error is thrown.
    void CommitHeld() {
        if (!held) return;
        Commit(lastApp, lastSection, lastKey, heldValue);
        held = false;
        lastCommit = Now();
    }

    bool IsLastKey(std::string_view app, std::string_view section, std::string_view key) const {
        if (!haveLast) return false;
        // A transfer's byte count repeats the very same texts at every chunk.
        if (key == lastKey && section == lastSection && app == lastApp) return true;
        return EqualsNoCase(key, lastKey) && EqualsNoCase(section, lastSection) &&
               EqualsNoCase(app, lastApp);
    }
};

SettingsStore::SettingsStore(std::string path) : d(std::make_unique<Impl>(std::move(path))) {}

SettingsStore::~SettingsStore() {
    try {
        d->CommitHeld();
    } catch (...) {
        // Nothing can be reported from a destructor; the store stays as it was.
    }
    d->CloseConnection();
}

std::string SettingsStore::ReadSetting(std::string_view application, std::string_view section,
                                       std::string_view key, std::string_view defaultValue) {
    d->BeginOperation();
    if (!d->OpenForRead()) return std::string(defaultValue);
    auto& s = d->Prepared(d->select,
                          "SELECT value FROM settings"
                          " WHERE application = ?1 AND section = ?2 AND key = ?3");
    sqlite::ResetGuard guard(s);
    Impl::BindName(s, application, section, key);
    return s.Step() ? s.ColumnText(0) : std::string(defaultValue);
}

std::string SettingsStore::ReadSetting(std::string_view application, std::string_view section,
                                       std::string_view key, long long defaultValue) {
    return ReadSetting(application, section, key, std::to_string(defaultValue));
}

void SettingsStore::WriteSetting(std::string_view application, std::string_view section,
                                 std::string_view key, std::string_view value) {
    // The hot path (a transfer's byte count, at every chunk) holds the value for the file
    // of the commit it follows, without looking up the path: a path that changed since is
    // followed by the next operation, which commits the held value to that file first.
    if (d->IsLastKey(application, section, key) && d->Now() - d->lastCommit < kCoalesceWindow) {
        d->heldValue.assign(value);  // reuses the buffer: no allocation on the hot path
        if (!d->held) {
            d->held = true;
            if (d->notifier) d->notifier();
        }
        return;
    }
    d->FollowPath();  // a held value goes to its own file first; a new file forgets the key
    if (d->IsLastKey(application, section, key)) d->held = false;  // superseded by this one
    d->CommitHeld();
    d->Commit(application, section, key, value);
    if (!d->IsLastKey(application, section, key)) {
        d->lastApp.assign(application);
        d->lastSection.assign(section);
        d->lastKey.assign(key);
        d->haveLast = true;
    }
    d->lastCommit = d->Now();
}

void SettingsStore::DeleteSetting(std::string_view application, std::string_view section,
                                  std::string_view key) {
    d->BeginOperation();
    d->haveLast = false;
    if (!d->OpenForRead()) return;
    auto& s = d->Prepared(d->remove,
                          "DELETE FROM settings"
                          " WHERE application = ?1 AND section = ?2 AND key = ?3");
    sqlite::ResetGuard guard(s);
    Impl::BindName(s, application, section, key);
    s.Step();
}

std::vector<std::string> SettingsStore::ReadSettings(std::span<const SettingName> names) {
    d->BeginOperation();
    std::vector<std::string> values(names.size());
    if (!d->OpenForRead()) return values;
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Read, d->errorPrefix);
    auto& s = d->Prepared(d->select,
                          "SELECT value FROM settings"
                          " WHERE application = ?1 AND section = ?2 AND key = ?3");
    for (std::size_t i = 0; i < names.size(); ++i) {
        sqlite::ResetGuard guard(s);
        Impl::BindName(s, names[i].application, names[i].section, names[i].key);
        if (s.Step()) values[i] = s.ColumnText(0);
    }
    transaction.commit();
    return values;
}

bool SettingsStore::WriteSettingsIf(std::span<const SettingValue> expected,
                                    std::span<const SettingValue> writes) {
    d->BeginOperation();
    d->haveLast = false;  // a later held write must not belong to a key written here
    d->OpenForWrite();
    // The write lock is taken before the compare, so nobody writes in between.
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
    auto& s = d->Prepared(d->select,
                          "SELECT value FROM settings"
                          " WHERE application = ?1 AND section = ?2 AND key = ?3");
    for (const SettingValue& want : expected) {
        sqlite::ResetGuard guard(s);
        Impl::BindName(s, want.name.application, want.name.section, want.name.key);
        const std::string value = s.Step() ? s.ColumnText(0) : std::string();
        if (value != want.value) return false;
    }
    for (const SettingValue& w : writes)
        d->Commit(w.name.application, w.name.section, w.name.key, w.value);
    transaction.commit();
    return true;
}

std::vector<SettingsEntry> SettingsStore::List(std::string_view application,
                                               std::string_view section) {
    d->BeginOperation();
    std::vector<SettingsEntry> entries;
    if (!d->OpenForRead()) return entries;
    sqlite::Statement s(d->db,
                        "SELECT application, section, key, value FROM settings"
                        " WHERE (?1 IS NULL OR application = ?1) AND (?2 IS NULL OR section = ?2)"
                        " ORDER BY application, section, key",
                        d->errorPrefix);
    if (application.empty()) {
        s.BindNull(1);
    } else {
        s.BindText(1, application);
    }
    if (section.empty()) {
        s.BindNull(2);
    } else {
        s.BindText(2, section);
    }
    while (s.Step()) {
        entries.push_back({s.ColumnText(0), s.ColumnText(1), s.ColumnText(2), s.ColumnText(3)});
    }
    return entries;
}

uint64_t SettingsStore::ChangeStamp() {
    d->FollowPath();
    // A missing store has no version; its creation opens a connection, which counts.
    if (!d->OpenForRead() && d->db == nullptr) return d->connections << 32;
    auto& s = d->Prepared(d->dataVersion, "PRAGMA data_version");
    sqlite::ResetGuard guard(s);
    uint64_t version = 0;
    if (s.Step()) {
        const std::string text = s.ColumnText(0);
        std::from_chars(text.data(), text.data() + text.size(), version);
    }
    return (d->connections << 32) ^ version;
}

void SettingsStore::Flush() { d->BeginOperation(); }

bool SettingsStore::HasHeldWrite() const { return d->held; }

void SettingsStore::SetHeldWriteNotifier(std::function<void()> notifier) {
    d->notifier = std::move(notifier);
}

std::string SettingsStore::Path() const { return d->CurrentPath(); }

SettingsStore& Settings() {
    static SettingsStore store;
    return store;
}

}  // namespace store
