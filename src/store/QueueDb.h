#pragma once
// The upload queue: the table FtpData (oldData TEXT, nowData TEXT) of one SQLite file,
// FTPmdb.Data in the application folder. A QueueDb owns its connection from construction
// to destruction and is used from one thread at a time. Every statement is committed on
// its own, except appendWithProgress (one transaction). Failures throw StoreError
// (SettingsStore.h) with a description that names the file. A statement may wait up to the
// 5 s busy timeout while another process (the companion, ftpcourier-ctl) writes the same
// file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One queued upload: the file to send and the name it gets on the server.
struct QueueRow {
    std::string localPath, remoteName;  // columns oldData, nowData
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
    // Removes every row whose oldData, read as head() reads it, equals LOCALPATH exactly:
    // "" also removes rows holding Null.
    void removeLocalPath(const std::string& localPath);
    // Every row, head first.
    std::vector<QueueRow> rows();
    // How many rows wait in FtpData, and how many pairs were given up (the rows of
    // FtpFailed; 0 while that table does not exist).
    int64_t length();
    int64_t givenUpCount();
    // Makes every committed row durable on disk (before a file they came from is deleted).
    // May block on an fsync.
    void sync();

    // Creates FILE with the table; nothing happens when it already holds it. The program
    // itself never calls this: ftpcourier-ctl queue init does.
    static void create(const std::string& file);

    // The file this queue works on, as given.
    const std::string& file() const;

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
