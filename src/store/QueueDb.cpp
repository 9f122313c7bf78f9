#include "store/QueueDb.h"

#include <fcntl.h>
#include <unistd.h>

#include "store/Files.h"
#include "store/SettingsStore.h"
#include "store/Sqlite.h"

namespace {

constexpr const char* kTable = "FtpData";

std::string ErrorPrefix(const std::string& file) { return "queue database " + file; }

// fsync of one file; false when it cannot be opened or synced.
bool SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

struct QueueDb::Impl {
    std::string file, errorPrefix;
    sqlite3* db = nullptr;
    // Prepared on first use; finalized before the connection closes.
    sqlite::Statement head, append, remove;
    sqlite::Statement progressRead, progressClear, progressWrite;  // the billing import's
    bool progressTableReady = false;
    void EnsureProgressTable();

    ~Impl() {
        head = {};
        append = {};
        remove = {};
        progressRead = {};
        progressClear = {};
        progressWrite = {};
        sqlite::Close(db);
    }

    sqlite::Statement& Prepared(sqlite::Statement& s, const char* sql) {
        if (!s) s = sqlite::Statement(db, sql, errorPrefix);
        return s;
    }
};

QueueDb::QueueDb(const std::string& file) : d(std::make_unique<Impl>()) {
    d->file = file;
    d->errorPrefix = ErrorPrefix(file);
    if (!PathExists(file)) throw StoreError("queue database not found: " + file);
    // The program never creates the queue.
    d->db = sqlite::Open(file, sqlite::Create::No, d->errorPrefix);
    // From here on a throw closes the connection through ~Impl.
    if (!sqlite::HasTable(d->db, kTable, d->errorPrefix)) {
        throw StoreError(d->errorPrefix + " has no table " + kTable);
    }
    // One commit per row stays cheap (no fsync per commit); sync() makes them durable
    // when it matters.
    sqlite::UseWal(d->db, d->errorPrefix);
}

QueueDb::~QueueDb() = default;

// Oldest first: a new row always gets a rowid above every row present.
bool QueueDb::head(QueueRow& out) {
    auto& s = d->Prepared(d->head, "SELECT oldData, nowData FROM FtpData ORDER BY rowid LIMIT 1");
    sqlite::ResetGuard guard(s);
    if (!s.Step()) return false;
    out.localPath = s.ColumnText(0);
    out.remoteName = s.ColumnText(1);
    return true;
}

std::vector<QueueRow> QueueDb::rows() {
    sqlite::Statement s(d->db, "SELECT oldData, nowData FROM FtpData ORDER BY rowid",
                        d->errorPrefix);
    std::vector<QueueRow> rows;
    while (s.Step()) rows.push_back({s.ColumnText(0), s.ColumnText(1)});
    return rows;
}

int64_t QueueDb::length() {
    sqlite::Statement s(d->db, "SELECT count(*) FROM FtpData", d->errorPrefix);
    return s.Step() ? sqlite3_column_int64(s.get(), 0) : 0;
}

int64_t QueueDb::givenUpCount() {
    if (!sqlite::HasTable(d->db, "FtpFailed", d->errorPrefix)) return 0;
    sqlite::Statement s(d->db, "SELECT count(*) FROM FtpFailed", d->errorPrefix);
    return s.Step() ? sqlite3_column_int64(s.get(), 0) : 0;
}

void QueueDb::append(const QueueRow& row) {
    auto& s = d->Prepared(d->append, "INSERT INTO FtpData (oldData, nowData) VALUES (?1, ?2)");
    sqlite::ResetGuard guard(s);
    s.BindText(1, row.localPath);
    s.BindText(2, row.remoteName);
    s.Step();
}

void QueueDb::removeLocalPath(const std::string& localPath) {
    // Matched as head() reads it (Null as ""), or a head row holding Null, written by
    // another program, would stay at the head and block the queue for good.
    auto& s = d->Prepared(d->remove,
                          "DELETE FROM FtpData WHERE COALESCE(CAST(oldData AS TEXT), '') = ?1");
    sqlite::ResetGuard guard(s);
    s.BindText(1, localPath);
    s.Step();
}

void QueueDb::sync() {
    // A full checkpoint syncs the log and copies it into the file. When a reader keeps it
    // from finishing, syncing the log itself still makes every commit durable.
    sqlite::Statement s(d->db, "PRAGMA wal_checkpoint(FULL)", d->errorPrefix);
    const bool busy = s.Step() && sqlite3_column_int(s.get(), 0) != 0;
    if (busy && !SyncFile(d->file + "-wal")) {
        throw StoreError(d->errorPrefix + ": cannot sync the write-ahead log");
    }
}

void QueueDb::create(const std::string& file) {
    const std::string prefix = ErrorPrefix(file);
    sqlite3* db = sqlite::Open(file, sqlite::Create::Yes, prefix);
    try {
        sqlite::Exec(db, "CREATE TABLE IF NOT EXISTS FtpData (oldData TEXT, nowData TEXT)", prefix);
        sqlite::UseWal(db, prefix);
    } catch (...) {
        sqlite::Close(db);
        throw;
    }
    sqlite::Close(db);
}

const std::string& QueueDb::file() const { return d->file; }

// ---- The billing import's progress ----

namespace {

constexpr const char* kProgressTable = "BillingProgress";

// Rolls back an open transaction unless it was committed; a failed rollback is left to
// SQLite, which rolls back itself when the next statement starts.
class WriteTransaction {
  public:
    WriteTransaction(sqlite3* db, const std::string& errorPrefix)
        : db_(db), errorPrefix_(errorPrefix) {
        // IMMEDIATE: the write lock is taken (or waited for) here, not half-way through.
        sqlite::Exec(db_, "BEGIN IMMEDIATE", errorPrefix_);
    }
    ~WriteTransaction() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        sqlite::Exec(db_, "COMMIT", errorPrefix_);
        open_ = false;
    }

  private:
    sqlite3* db_;
    const std::string& errorPrefix_;
    bool open_ = true;
};

}  // namespace

void QueueDb::Impl::EnsureProgressTable() {
    if (progressTableReady) return;
    sqlite::Exec(db,
                 "CREATE TABLE IF NOT EXISTS BillingProgress (device INTEGER NOT NULL, "
                 "inode INTEGER NOT NULL, queuedBytes INTEGER NOT NULL)",
                 errorPrefix);
    progressTableReady = true;
}

bool QueueDb::importProgress(ImportProgress& out) {
    if (!d->progressTableReady && !sqlite::HasTable(d->db, kProgressTable, d->errorPrefix))
        return false;
    d->progressTableReady = true;
    auto& s = d->Prepared(d->progressRead,
                          "SELECT device, inode, queuedBytes FROM BillingProgress LIMIT 1");
    sqlite::ResetGuard guard(s);
    if (!s.Step()) return false;
    out.device = sqlite3_column_int64(s.get(), 0);
    out.inode = sqlite3_column_int64(s.get(), 1);
    out.queuedBytes = sqlite3_column_int64(s.get(), 2);
    return true;
}

void QueueDb::appendWithProgress(const std::vector<QueueRow>& rows,
                                 const ImportProgress& progress) {
    d->EnsureProgressTable();
    WriteTransaction transaction(d->db, d->errorPrefix);
    for (const QueueRow& row : rows) append(row);
    {
        auto& clear = d->Prepared(d->progressClear, "DELETE FROM BillingProgress");
        sqlite::ResetGuard guard(clear);
        clear.Step();
    }
    auto& s = d->Prepared(d->progressWrite,
                          "INSERT INTO BillingProgress (device, inode, queuedBytes) "
                          "VALUES (?1, ?2, ?3)");
    sqlite::ResetGuard guard(s);
    sqlite3_bind_int64(s.get(), 1, progress.device);
    sqlite3_bind_int64(s.get(), 2, progress.inode);
    sqlite3_bind_int64(s.get(), 3, progress.queuedBytes);
    s.Step();
    transaction.commit();
}

void QueueDb::clearImportProgress() {
    ImportProgress recorded;
    if (!importProgress(recorded)) return;
    auto& clear = d->Prepared(d->progressClear, "DELETE FROM BillingProgress");
    {
        sqlite::ResetGuard guard(clear);
        clear.Step();
    }
    sync();
}
