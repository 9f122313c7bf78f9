#pragma once
// The local side of an upload: the file a queued path names, why it cannot be sent, and its
// stamp. Paths are held as UTF-8 text (the store, the queue); the file system names files in
// the locale's character set, as the companion wrote them into the billing file.
#include <cstdint>
#include <string>

#include "store/QueueDb.h"
#include "transfer/Session.h"

namespace courier {

// PATH (UTF-8) as the file system names it.
std::string FileSystemPath(const std::string& path);

// The FTP client's last error about the upload of LOCALPATH (UTF-8), as UTF-8 text. The
// client names the file as the file system does, and a local failure's words (the system's
// error text) come in the locale's character set as well: a text that names the file is
// the local side's and is converted whole. Server replies and network errors pass as
// they are.
std::string UploadError(const transfer::Session& session, const std::string& localPath);
// The same for MESSAGE, a session's error text.
std::string UploadErrorText(const std::string& message, const std::string& localPath);

// The file the transfer will open exists: the upload trims surrounding spaces, and Linux
// keeps trailing spaces in names, so testing the untrimmed text would drop a billing line
// with a space before its comma unsent.
bool LocalFileExists(const std::string& path);

// Why the file at PATH (UTF-8) cannot be sent, in the upload's own words, as UTF-8 text.
std::string LocalFileProblem(const std::string& path);

// Why PAIR can never be sent (it goes to FtpFailed at once), or nullptr.
const char* Unsendable(const store::QueueRow& pair);

// Size and modification time of the file the transfer would open; -1 when it has none.
struct FileStamp {
    int64_t size = -1, modifiedNs = -1;
};
FileStamp StampOf(const std::string& path);

}  // namespace courier
