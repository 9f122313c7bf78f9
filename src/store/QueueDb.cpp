#include "store/QueueDb.h"

#include <fcntl.h>
#include <unistd.h>

#include "store/Files.h"
#include "store/SettingsStore.h"
#include "store/Sqlite.h"
#include "store/Text.h"

std::string gConnectionString;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kTable = "FtpData";

// The one queue connection of the program (opened at start-up, closed at shutdown).
struct QueueConnection {
    sqlite3* db = nullptr;
    std::string file;
    std::string errorPrefix;
    sqlite::Statement head, append, remove;

    void Close() noexcept {
        head = {};
        append = {};
        remove = {};
        sqlite::Close(db);
    }
    ~QueueConnection() { Close(); }
};

QueueConnection& Queue() {
    static QueueConnection queue;
    return queue;
}

QueueConnection& OpenQueue() {
    QueueConnection& q = Queue();
    if (q.db == nullptr) {
        const std::string file = DataSourceOf(gConnectionString);
        throw StoreError("queue database " + (file.empty() ? std::string() : file + " ") +
                         "is not open");
    }
    return q;
}

sqlite::Statement& Prepared(QueueConnection& q, sqlite::Statement& s, const char* sql) {
    if (!s) s = sqlite::Statement(q.db, sql, q.errorPrefix);
    return s;
}

// WAL with synchronous NORMAL: one commit per row stays cheap (no fsync per commit);
// QueueSync() makes them durable when it matters.
void UseWal(sqlite3* db, const std::string& errorPrefix) {
    if (sqlite::QueryText(db, "PRAGMA journal_mode = WAL", errorPrefix) != "wal") {
        throw StoreError(errorPrefix + ": cannot switch to WAL journal mode");
    }
    sqlite::Exec(db, "PRAGMA synchronous = NORMAL", errorPrefix);
}

// fsync of one file; false when it cannot be opened or synced.
bool SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string DataSourceOf(const std::string& connectionString) {
    static const std::string kKey = "data source=";
    const std::string lower = AsciiLower(connectionString);
    // The key must start the string or follow a ';'.
    for (std::size_t at = lower.find(kKey); at != std::string::npos;
         at = lower.find(kKey, at + 1)) {
        if (at != 0 && lower[at - 1] != ';') continue;
        const std::size_t start = at + kKey.size();
        const std::size_t end = connectionString.find(';', start);
        return connectionString.substr(start,
                                       end == std::string::npos ? std::string::npos : end - start);
    }
    return {};
}

void OpenDatabase() {
    const std::string file = DataSourceOf(gConnectionString);
    if (file.empty()) {
        Queue().Close();
        throw StoreError("queue database: no data source in the connection string");
    }
    OpenDatabaseFile(file);
}

void OpenDatabaseFile(const std::string& file) {
    QueueConnection& q = Queue();
    q.Close();
    if (!PathExists(file)) throw StoreError("queue database not found: " + file);
    const std::string prefix = "queue database " + file;
    // Without SQLITE_OPEN_CREATE: the program never creates the queue.
    sqlite3* db =
        sqlite::Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs, prefix);
    try {
        if (!sqlite::HasTable(db, kTable, prefix)) {
            throw StoreError(prefix + " has no table " + kTable);
        }
        UseWal(db, prefix);
    } catch (...) {
        sqlite::Close(db);
        throw;
    }
    q.db = db;
    q.file = file;
    q.errorPrefix = prefix;
}

void CloseDatabase() { Queue().Close(); }

bool IsDatabaseOpen() { return Queue().db != nullptr; }

// Oldest first: a new row always gets a rowid above every row present.
bool QueueHead(std::string& oldData, std::string& nowData) {
    QueueConnection& q = OpenQueue();
    auto& s = Prepared(q, q.head, "SELECT oldData, nowData FROM FtpData ORDER BY rowid LIMIT 1");
    sqlite::ResetGuard guard(s);
    if (!s.Step()) return false;
    oldData = s.ColumnText(0);
    nowData = s.ColumnText(1);
    return true;
}

std::vector<QueueRow> QueueRows() {
    QueueConnection& q = OpenQueue();
    sqlite::Statement s(q.db, "SELECT oldData, nowData FROM FtpData ORDER BY rowid", q.errorPrefix);
    std::vector<QueueRow> rows;
    while (s.Step()) rows.push_back({s.ColumnText(0), s.ColumnText(1)});
    return rows;
}

void QueueAppend(const std::string& oldData, const std::string& nowData) {
    QueueConnection& q = OpenQueue();
    auto& s = Prepared(q, q.append, "INSERT INTO FtpData (oldData, nowData) VALUES (?1, ?2)");
    sqlite::ResetGuard guard(s);
    s.BindText(1, oldData);
    s.BindText(2, nowData);
    s.Step();
}

void QueueRemove(const std::string& oldData) {
    QueueConnection& q = OpenQueue();
    // Matched as QueueHead reads it (Null as ""), or a head row holding Null, written by
    // another program, would stay at the head and block the queue for good.
    auto& s =
        Prepared(q, q.remove, "DELETE FROM FtpData WHERE COALESCE(CAST(oldData AS TEXT), '') = ?1");
    sqlite::ResetGuard guard(s);
    s.BindText(1, oldData);
    s.Step();
}

void QueueSync() {
    QueueConnection& q = OpenQueue();
    // A full checkpoint syncs the log and copies it into the file. When a reader keeps it
    // from finishing, syncing the log itself still makes every commit durable.
    sqlite::Statement s(q.db, "PRAGMA wal_checkpoint(FULL)", q.errorPrefix);
    const bool busy = s.Step() && sqlite3_column_int(s.get(), 0) != 0;
    if (busy && !SyncFile(q.file + "-wal")) {
        throw StoreError(q.errorPrefix + ": cannot sync the write-ahead log");
    }
}

void CreateQueueDatabase(const std::string& file) {
    const std::string prefix = "queue database " + file;
    sqlite3* db =
        sqlite::Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                     kBusyTimeoutMs, prefix);
    try {
        sqlite::Exec(db, "CREATE TABLE IF NOT EXISTS FtpData (oldData TEXT, nowData TEXT)", prefix);
        UseWal(db, prefix);
    } catch (...) {
        sqlite::Close(db);
        throw;
    }
    sqlite::Close(db);
}
