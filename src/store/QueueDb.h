#pragma once
// The upload queue: table FtpData (oldData TEXT, nowData TEXT) in the SQLite file named by
// the data source of gConnectionString. One connection for the program, opened at
// start-up and closed at shutdown. Every statement is committed on its own. Failures throw
// StoreError (SettingsStore.h) with a description that names the file. A statement may
// wait up to the 5 s busy timeout while ftpcourier-ctl writes the same file.
#include <string>
#include <vector>

// "Provider=...;Data Source=<gAppPath>FTPmdb.Data;Persist Security Info=False"
extern std::string gConnectionString;

// The value of "Data Source=" in a connection string (up to the next ';').
std::string DataSourceOf(const std::string& connectionString);

// Opens the file named by gConnectionString read-write; never creates it. Throws when it
// is missing, is not a database or lacks the table; the connection then stays closed.
void OpenDatabase();
// The same for an explicit FILE (ftpcourier-ctl, whose folder may hold a ';').
void OpenDatabaseFile(const std::string& file);
// Closes the connection when it is open; harmless otherwise.
void CloseDatabase();
// OpenDatabase succeeded and CloseDatabase has not run since.
bool IsDatabaseOpen();

// The head of the queue (the oldest row): false when the queue is empty. Null reads as "".
bool QueueHead(std::string& oldData, std::string& nowData);
// Appends one row; an empty value is stored as empty text, not Null.
void QueueAppend(const std::string& oldData, const std::string& nowData);
// Removes every row whose oldData, read as QueueHead reads it, equals OLDDATA exactly:
// "" also removes rows holding Null.
void QueueRemove(const std::string& oldData);
struct QueueRow {
    std::string oldData, nowData;
};
// Every row, head first (ftpcourier-ctl queue list).
std::vector<QueueRow> QueueRows();
// Makes every committed row durable on disk (called before a billing file is deleted).
void QueueSync();

// For ftpcourier-ctl: creates FILE with the table; nothing happens when it already holds it.
void CreateQueueDatabase(const std::string& file);
