#pragma once
// Internal to QueueDb's own files: the connection and the statements it keeps. The queue
// itself, its given-up pairs and how the file is opened are in QueueDb.cpp; the journals
// beside it (the taken requests, the pair under transfer, the billing import's progress)
// in QueueDbJournals.cpp.
#include <cstdint>
#include <string>

#include "Sqlite.h"
#include "store/QueueDb.h"

namespace store {

struct QueueDb::Impl {
    std::string file, errorPrefix;
    sqlite3* db = nullptr;
    // Prepared on first use; finalized before the connection closes.
    sqlite::Statement head, append, remove, front, count;
    sqlite::Statement progressRead, progressClear, progressWrite;  // the billing import's
    sqlite::Statement requestsRead, requestRemove;                 // the taken requests'
    sqlite::Statement transferWrite, transferClear;                // the pairs under transfer
    sqlite::Statement sentRead, sentClear, sentWrite;              // the last file sent
    sqlite::Statement failedCount;                                 // the given-up pairs'
    // Whether each table of our own is there (TableExists, CreateTable).
    bool progressTableReady = false, requestsTableReady = false, transferTableReady = false,
         sentTableReady = false, failedTableReady = false;

    void EnsureProgressTable();
    void EnsureRequestsTable();
    void EnsureTransferTable();
    void EnsureSentTable();
    void EnsureFailedTable();
    // The last file sent (the table is there); false when none is recorded.
    bool ReadSent(SentRecord& out);
    // Records REMOTENAME as the last file sent at SENTAT; inside the caller's transaction.
    void WriteSent(const std::string& remoteName, const std::string& sentAt);
    // Tables of our own, created on first use: whether TABLE is there, remembered in READY
    // once it is (a table is never dropped under an open queue); and creating it by DDL.
    bool TableExists(bool& ready, const char* table) {
        if (!ready) ready = sqlite::HasTable(db, table, errorPrefix);
        return ready;
    }
    void CreateTable(bool& ready, const char* ddl) {
        if (ready) return;
        sqlite::Exec(db, ddl, errorPrefix);
        ready = true;
    }
    // Moves the rows of FtpFailed that match WHERE (parameters ?1 = FIRST, Null when
    // absent, and ?2 = SECOND) to the end of FtpData in one transaction; how many moved.
    int64_t MoveFailedBack(const std::string& where, const std::string* first,
                           const std::string* second);

    ~Impl() {
        for (sqlite::Statement* s :
             {&head, &append, &remove, &front, &count, &progressRead, &progressClear,
              &progressWrite, &requestsRead, &requestRemove, &transferWrite, &transferClear,
              &sentRead, &sentClear, &sentWrite, &failedCount}) {
            *s = {};
        }
        sqlite::Close(db);
    }

    // Binds PAIR to the parameters ?1 (oldData) and ?2 (nowData) of S.
    static void BindPair(sqlite::Statement& s, const QueueRow& pair) {
        s.BindText(1, pair.localPath);
        s.BindText(2, pair.remoteName);
    }

    sqlite::Statement& Prepared(sqlite::Statement& s, const char* sql) {
        if (!s) s = sqlite::Statement(db, sql, errorPrefix);
        return s;
    }
};

}  // namespace store
