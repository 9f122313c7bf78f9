// The journals beside the queue, each a table of our own created on first use: the billing
// import's progress, the companion's taken requests and the pairs under transfer.
#include "QueueDbImpl.h"
#include "Sqlite.h"
#include "store/QueueDb.h"
#include "store/Text.h"

namespace store {

namespace {

constexpr const char* kProgressTable = "BillingProgress";
constexpr const char* kRequestsTable = "NamedRequests";
constexpr const char* kTransferTable = "InTransfer";

}  // namespace

// ---- The billing import's progress ----

void QueueDb::Impl::EnsureProgressTable() {
    CreateTable(progressTableReady,
                "CREATE TABLE IF NOT EXISTS BillingProgress (device INTEGER NOT NULL, "
                "inode INTEGER NOT NULL, queuedBytes INTEGER NOT NULL)");
}

bool QueueDb::importProgress(ImportProgress& out) {
    if (!d->TableExists(d->progressTableReady, kProgressTable)) return false;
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
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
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

// --- The companion's taken requests. ---

void QueueDb::Impl::EnsureRequestsTable() {
    CreateTable(requestsTableReady,
                "CREATE TABLE IF NOT EXISTS NamedRequests (oldData TEXT NOT NULL, "
                "nowData TEXT NOT NULL)");
}

bool QueueDb::journalRequest(const QueueRow& pair) {
    d->EnsureRequestsTable();
    {
        sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
        sqlite::Statement s(d->db,
                            "INSERT INTO NamedRequests (oldData, nowData) SELECT ?1, ?2 "
                            "WHERE NOT EXISTS (SELECT 1 FROM NamedRequests "
                            "WHERE oldData = ?1 AND nowData = ?2)",
                            d->errorPrefix);
        Impl::BindPair(s, pair);
        s.Step();
        if (sqlite3_changes(d->db) == 0) return false;
        transaction.commit();
    }
    // The request flag is taken right after this: from then on the journal is the only
    // record of the request, also across a power cut.
    sync();
    return true;
}

std::vector<QueueRow> QueueDb::requests() {
    std::vector<QueueRow> rows;
    if (!d->TableExists(d->requestsTableReady, kRequestsTable)) return rows;
    auto& s =
        d->Prepared(d->requestsRead, "SELECT oldData, nowData FROM NamedRequests ORDER BY rowid");
    sqlite::ResetGuard guard(s);
    while (s.Step()) rows.push_back({s.ColumnText(0), s.ColumnText(1)});
    return rows;
}

void QueueDb::removeRequest(const QueueRow& pair) {
    if (!d->TableExists(d->requestsTableReady, kRequestsTable)) return;
    auto& s = d->Prepared(d->requestRemove,
                          "DELETE FROM NamedRequests WHERE oldData = ?1 AND nowData = ?2");
    sqlite::ResetGuard guard(s);
    Impl::BindPair(s, pair);
    s.Step();
}

void QueueDb::requestToEnd(const QueueRow& pair) {
    d->EnsureRequestsTable();
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
    removeRequest(pair);
    sqlite::Statement s(d->db, "INSERT INTO NamedRequests (oldData, nowData) VALUES (?1, ?2)",
                        d->errorPrefix);
    Impl::BindPair(s, pair);
    s.Step();
    transaction.commit();
}

// --- The pairs under transfer. ---

void QueueDb::Impl::EnsureTransferTable() {
    CreateTable(transferTableReady,
                "CREATE TABLE IF NOT EXISTS InTransfer (oldData TEXT NOT NULL, nowData TEXT "
                "NOT NULL, localSize INTEGER NOT NULL, localModifiedNs INTEGER NOT NULL)");
}

void QueueDb::recordTransfer(const TransferRecord& record) {
    d->EnsureTransferTable();
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
    clearTransfer(record.pair);
    auto& s = d->Prepared(d->transferWrite,
                          "INSERT INTO InTransfer (oldData, nowData, localSize, localModifiedNs) "
                          "VALUES (?1, ?2, ?3, ?4)");
    {
        sqlite::ResetGuard guard(s);
        Impl::BindPair(s, record.pair);
        sqlite3_bind_int64(s.get(), 3, record.localSize);
        sqlite3_bind_int64(s.get(), 4, record.localModifiedNs);
        s.Step();
    }
    transaction.commit();
}

std::vector<QueueDb::TransferRecord> QueueDb::transferRecords() {
    std::vector<TransferRecord> records;
    if (!d->TableExists(d->transferTableReady, kTransferTable)) return records;
    sqlite::Statement s(
        d->db, "SELECT oldData, nowData, localSize, localModifiedNs FROM InTransfer ORDER BY rowid",
        d->errorPrefix);
    while (s.Step()) {
        records.push_back({{s.ColumnText(0), s.ColumnText(1)},
                           sqlite3_column_int64(s.get(), 2),
                           sqlite3_column_int64(s.get(), 3)});
    }
    return records;
}

bool QueueDb::transferRecord(TransferRecord& out) {
    const std::vector<TransferRecord> records = transferRecords();
    if (records.empty()) return false;
    out = records.front();
    return true;
}

void QueueDb::clearTransfer(const QueueRow& pair) {
    if (!d->TableExists(d->transferTableReady, kTransferTable)) return;
    auto& s = d->Prepared(d->transferClear, "DELETE FROM InTransfer WHERE nowData = ?1");
    sqlite::ResetGuard guard(s);
    s.BindText(1, pair.remoteName);
    s.Step();
}

void QueueDb::recordDelivered(const QueueRow& pair, const std::string& sentAt) {
    d->EnsureSentTable();
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
    clearTransfer(pair);
    removePair(pair);
    d->WriteSent(store::TrimSpaces(pair.remoteName), sentAt);
    transaction.commit();
}

void QueueDb::createJournals() {
    d->EnsureFailedTable();
    d->EnsureRequestsTable();
    d->EnsureTransferTable();
    d->EnsureSentTable();
}

// --- The last file sent. ---

void QueueDb::Impl::EnsureSentTable() {
    CreateTable(sentTableReady,
                "CREATE TABLE IF NOT EXISTS LastSent (nowData TEXT NOT NULL, sentAt TEXT NOT "
                "NULL, sameDay INTEGER NOT NULL)");
}

bool QueueDb::Impl::ReadSent(SentRecord& out) {
    auto& s = Prepared(sentRead, "SELECT nowData, sentAt, sameDay FROM LastSent LIMIT 1");
    sqlite::ResetGuard guard(s);
    if (!s.Step()) return false;
    out = {s.ColumnText(0), s.ColumnText(1), sqlite3_column_int64(s.get(), 2)};
    return true;
}

void QueueDb::Impl::WriteSent(const std::string& remoteName, const std::string& sentAt) {
    SentRecord last;
    // The day is the first ten characters, "YYYY-MM-dd".
    const bool sameDay = ReadSent(last) && last.sentAt.substr(0, 10) == sentAt.substr(0, 10);
    {
        auto& clear = Prepared(sentClear, "DELETE FROM LastSent");
        sqlite::ResetGuard guard(clear);
        clear.Step();
    }
    auto& s =
        Prepared(sentWrite, "INSERT INTO LastSent (nowData, sentAt, sameDay) VALUES (?1, ?2, ?3)");
    sqlite::ResetGuard guard(s);
    s.BindText(1, remoteName);
    s.BindText(2, sentAt);
    sqlite3_bind_int64(s.get(), 3, sameDay ? last.sameDay + 1 : 1);
    s.Step();
}

void QueueDb::recordSent(const std::string& remoteName, const std::string& sentAt) {
    d->EnsureSentTable();
    sqlite::Transaction transaction(d->db, sqlite::Transaction::Kind::Write, d->errorPrefix);
    d->WriteSent(remoteName, sentAt);
    transaction.commit();
}

bool QueueDb::lastSent(SentRecord& out) {
    return d->TableExists(d->sentTableReady, "LastSent") && d->ReadSent(out);
}

}  // namespace store
