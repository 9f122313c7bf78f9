#pragma once
// The upload queue: the table FtpData (oldData TEXT, nowData TEXT) of one SQLite file,
// FTPmdb.Data in the application folder, with the companion's taken requests
// (NamedRequests), the given-up pairs (FtpFailed), the pairs under transfer (InTransfer),
// the last file sent (LastSent) and the billing import's progress (BillingProgress) beside
// it. A QueueDb owns its connection from
// construction to destruction and is used from one thread at a time. Every statement is
// committed on its own, except where a method says it runs in one transaction. Failures throw
// StoreError (SettingsStore.h) with a description that names the file. A statement may wait
// up to the 5 s busy timeout while another process (the companion, ftpcourier-ctl) writes
// the same file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace store {

// One queued upload: the file to send and the name it gets on the server.
struct QueueRow {
    std::string localPath, remoteName;  // columns oldData, nowData
    bool operator==(const QueueRow&) const = default;
    auto operator<=>(const QueueRow&) const = default;
};

// A pair the upload cycle gave up: a row of FtpFailed.
struct FailedPair {
    QueueRow pair;          // columns oldData, nowData
    int64_t attempts = 0;   // failed transfers of the pair
    std::string lastError;  // the last failure's text
    std::string failedAt;   // "YYYY-MM-dd HH:mm:ss", local time
};

class QueueDb {
  public:
    // Opens FILE read-write; never creates it. Throws StoreError (naming the file) when it
    // is missing, is not a database or lacks the table FtpData. Closed by the destructor.
    explicit QueueDb(const std::string& file);
    ~QueueDb();
    QueueDb(const QueueDb&) = delete;
    QueueDb& operator=(const QueueDb&) = delete;

    // The head of the queue (the oldest row); false when the queue is empty, OUT then
    // unchanged. Null reads as "".
    bool head(QueueRow& out);
    // Appends one row; an empty value is stored as empty text, not Null.
    void append(const QueueRow& row);
    // Removes every row equal to ROW in both columns, read as head() reads them: ""
    // also matches Null. Rows of the same local path under another name stay.
    void removePair(const QueueRow& row);
    // Every row, head first.
    std::vector<QueueRow> rows();
    // The first LIMIT rows, head first: the queue's front without reading a long backlog.
    std::vector<QueueRow> rows(std::size_t limit);
    // How many pairs wait (the rows of FtpData and the taken requests), and how many were
    // given up (the rows of FtpFailed; 0 while that table does not exist).
    int64_t length();
    int64_t givenUpCount();
    // Makes every committed row durable on disk (before a file they came from is deleted).
    // May block on an fsync.
    void sync();

    // --- Failed pairs and put-back. ---
    // Puts ROW back before every other row: the next head().
    void putBack(const QueueRow& row);
    // Moves the rows equal to ROW (as removePair() matches them) behind every other row, in
    // one transaction.
    void moveToEnd(const QueueRow& row);
    // Appends a given-up pair to FtpFailed, creating that table when it is missing.
    void addFailed(const FailedPair& failed);
    // Every given-up pair, oldest first; none while FtpFailed does not exist.
    std::vector<FailedPair> failedPairs();
    // Moves the given-up pairs (all, or those whose oldData equals *LOCALPATH) to the end
    // of FtpData, oldest first, in one transaction; returns how many moved.
    int64_t retryFailed(const std::string* localPath);
    // Moves the given-up rows equal to PAIR back the same way; returns how many moved.
    int64_t retryFailedPair(const QueueRow& pair);

    // --- The companion's taken requests (table NamedRequests, created on first use). ---
    // A pair the companion named is journaled here in the step in which the program takes
    // it, and leaves only once it arrived or was given up: it survives any stop, and goes
    // before the rows of FtpData.
    // Journals PAIR after every request taken before and makes it durable (may block on an
    // fsync), unless an equal pair is journaled already; true when it was added.
    bool journalRequest(const QueueRow& pair);
    // The taken requests, oldest first.
    std::vector<QueueRow> requests();
    // Removes the requests equal to PAIR.
    void removeRequest(const QueueRow& pair);
    // Moves the requests equal to PAIR behind every other request.
    void requestToEnd(const QueueRow& pair);

    // --- The pairs under transfer (table InTransfer, one row per remote name under way,
    // created on first use): after a stop or a crash, the next run resumes each partial file
    // when its local file is still the one that was read. ---
    struct TransferRecord {
        QueueRow pair;
        int64_t localSize = 0, localModifiedNs = 0;  // the local file when its upload began
    };
    // Records RECORD in place of any record of the same remote name.
    void recordTransfer(const TransferRecord& record);
    // The first recorded transfer; false when none is recorded (OUT unchanged).
    bool transferRecord(TransferRecord& out);
    // Every recorded transfer, oldest first.
    std::vector<TransferRecord> transferRecords();
    // Removes the record of PAIR's remote name.
    void clearTransfer(const QueueRow& pair);

    // PAIR arrived at SENTAT: in one transaction its transfer record goes, its rows leave
    // FtpData (as removePair() matches them) and its remote name, without the spaces around
    // it, becomes the last file sent (as recordSent()). A crash leaves it either still
    // queued with its record, or delivered and recorded.
    void recordDelivered(const QueueRow& pair, const std::string& sentAt);

    // Creates the tables of our own that are missing (FtpFailed, NamedRequests, InTransfer,
    // LastSent). The program does it once it opened the queue, so that its frequent reads
    // never ask the schema whether a table is there yet.
    void createJournals();

    // Creates FILE (mode 0600) with the table; nothing happens when it already holds it.
    // ftpcourier-ctl queue init calls it, and the program's first start in a user's
    // application folder (PrepareUserAppFolder); never the program in its own folder.
    static void create(const std::string& file);

    // The file this queue works on, as given.
    const std::string& file() const;

    // --- The last file that arrived (table LastSent, one row, created on first use): what
    // the window's last transfer line shows, also after a restart. ---
    struct SentRecord {
        std::string remoteName;
        std::string sentAt;   // "YYYY-MM-dd HH:mm:ss", local time
        int64_t sameDay = 0;  // files sent on the day of sentAt, this one included
    };
    // Records REMOTENAME as sent at SENTAT, counted with the files sent before on that day.
    void recordSent(const std::string& remoteName, const std::string& sentAt);
    // The last record; false when none is recorded (OUT unchanged).
    bool lastSent(SentRecord& out);

    // ---- The billing import's progress (table BillingProgress, created on first use) ----
    // Which claimed billing file is being imported, by its identity on disk, and how many
    // of its bytes are queued. At most one is recorded.
    struct ImportProgress {
        int64_t device = 0, inode = 0;
        int64_t queuedBytes = 0;
    };
    // The recorded progress; false when none is recorded (OUT unchanged).
    bool importProgress(ImportProgress& out);
    // Appends ROWS and records PROGRESS in one transaction: after a crash or a power cut
    // the file holds both or neither. ROWS may be empty (only the offset moves).
    void appendWithProgress(const std::vector<QueueRow>& rows, const ImportProgress& progress);
    // Forgets the recorded progress (the file it covered is gone) and makes that durable
    // before a new file is claimed, which may get the same inode. May block on an fsync.
    void clearImportProgress();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace store
