#include "store/QueueDb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QueueDbImpl.h"
#include "Sqlite.h"
#include "store/Files.h"
#include "store/SettingsStore.h"

namespace store {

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

QueueDb::QueueDb(const std::string& file) : d(std::make_unique<Impl>()) {
    d->file = file;
    d->errorPrefix = ErrorPrefix(file);
    if (!PathExists(file)) throw StoreError("queue database not found: " + file);
    // It holds recording paths and names, and SQLite gives its journal files the mode of
    // the database: a queue made under a loose umask would share them.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) MakePrivate(file + suffix);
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

std::vector<QueueRow> QueueDb::rows(std::size_t limit) {
    auto& s = d->Prepared(d->front, "SELECT oldData, nowData FROM FtpData ORDER BY rowid LIMIT ?1");
    sqlite::ResetGuard guard(s);
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(limit));
    std::vector<QueueRow> rows;
    while (s.Step()) rows.push_back({s.ColumnText(0), s.ColumnText(1)});
    return rows;
}

int64_t QueueDb::length() {
    int64_t rows = 0;
    {
        auto& s = d->Prepared(d->count, "SELECT count(*) FROM FtpData");
        sqlite::ResetGuard guard(s);
        if (s.Step()) rows = sqlite3_column_int64(s.get(), 0);
    }
    return rows + static_cast<int64_t>(requests().size());
}

int64_t QueueDb::givenUpCount() {
    if (!d->TableExists(d->failedTableReady, "FtpFailed")) return 0;
    auto& s = d->Prepared(d->failedCount, "SELECT count(*) FROM FtpFailed");
    sqlite::ResetGuard guard(s);
    return s.Step() ? sqlite3_column_int64(s.get(), 0) : 0;
}

void QueueDb::append(const QueueRow& row) {
    auto& s = d->Prepared(d->append, "INSERT INTO FtpData (oldData, nowData) VALUES (?1, ?2)");
    sqlite::ResetGuard guard(s);
    Impl::BindPair(s, row);
    s.Step();
}

void QueueDb::removePair(const QueueRow& row) {
    // Matched as head() reads it (Null as ""), or a head row holding Null, written by
    // another program, would stay at the head and block the queue for good.
    auto& s = d->Prepared(d->remove,
                          "DELETE FROM FtpData WHERE COALESCE(CAST(oldData AS TEXT), '') = ?1 "
                          "AND COALESCE(CAST(nowData AS TEXT), '') = ?2");
    sqlite::ResetGuard guard(s);
    Impl::BindPair(s, row);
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
    // The queue names the user's recordings: 0600 like the store (its -wal and -shm files
    // take the database file's mode).
    if (!CreatePrivateFile(file)) {
        throw StoreError(prefix + ": cannot create the file: " + std::strerror(errno));
    }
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

// --- Failed pairs and put-back. ---

namespace {

constexpr const char* kFailedTable = "FtpFailed";

}  // namespace

void QueueDb::putBack(const QueueRow& row) {
    // Below the lowest rowid: head() orders by rowid, and append() still gets max + 1.
    sqlite::Statement s(d->db,
                        "INSERT INTO FtpData (rowid, oldData, nowData) "
                        "VALUES ((SELECT COALESCE(MIN(rowid), 1) - 1 FROM FtpData), ?1, ?2)",
                        d->errorPrefix);
    Impl::BindPair(s, row);
    s.Step();
}

void QueueDb::moveToEnd(const QueueRow& row) {
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
    removePair(row);
    append(row);
    transaction.commit();
}

void QueueDb::Impl::EnsureFailedTable() {
    CreateTable(failedTableReady,
                "CREATE TABLE IF NOT EXISTS FtpFailed (oldData TEXT, nowData TEXT, "
                "attempts INTEGER, lastError TEXT, failedAt TEXT)");
}

void QueueDb::addFailed(const FailedPair& failed) {
    d->EnsureFailedTable();
    sqlite::Statement s(d->db,
                        "INSERT INTO FtpFailed (oldData, nowData, attempts, lastError, failedAt) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        d->errorPrefix);
    Impl::BindPair(s, failed.pair);
    sqlite3_bind_int64(s.get(), 3, failed.attempts);
    s.BindText(4, failed.lastError);
    s.BindText(5, failed.failedAt);
    s.Step();
}

std::vector<FailedPair> QueueDb::failedPairs() {
    std::vector<FailedPair> rows;
    if (!d->TableExists(d->failedTableReady, kFailedTable)) return rows;
    sqlite::Statement s(d->db,
                        "SELECT oldData, nowData, attempts, lastError, failedAt FROM FtpFailed "
                        "ORDER BY rowid",
                        d->errorPrefix);
    while (s.Step()) {
        rows.push_back({{s.ColumnText(0), s.ColumnText(1)},
                        sqlite3_column_int64(s.get(), 2),
                        s.ColumnText(3),
                        s.ColumnText(4)});
    }
    return rows;
}

int64_t QueueDb::retryFailed(const std::string* localPath) {
    return d->MoveFailedBack(" WHERE ?1 IS NULL OR COALESCE(CAST(oldData AS TEXT), '') = ?1",
                             localPath, nullptr);
}

int64_t QueueDb::retryFailedPair(const QueueRow& pair) {
    return d->MoveFailedBack(
        " WHERE COALESCE(CAST(oldData AS TEXT), '') = ?1"
        " AND COALESCE(CAST(nowData AS TEXT), '') = ?2",
        &pair.localPath, &pair.remoteName);
}

int64_t QueueDb::Impl::MoveFailedBack(const std::string& where, const std::string* first,
                                      const std::string* second) {
    sqlite::Transaction transaction(db, sqlite::Transaction::Kind::Write, errorPrefix);
    if (!sqlite::HasTable(db, kFailedTable, errorPrefix)) return 0;
    int64_t moved = 0;
    {
        sqlite::Statement copy(db,
                               "INSERT INTO FtpData (oldData, nowData) "
                               "SELECT oldData, nowData FROM FtpFailed" +
                                   where + " ORDER BY rowid",
                               errorPrefix);
        sqlite::Statement remove(db, "DELETE FROM FtpFailed" + where, errorPrefix);
        for (sqlite::Statement* s : {&copy, &remove}) {
            if (first) {
                s->BindText(1, *first);
            } else {
                s->BindNull(1);
            }
            if (second) s->BindText(2, *second);
        }
        copy.Step();
        moved = sqlite3_changes(db);
        remove.Step();
    }
    transaction.commit();
    return moved;
}

}  // namespace store
