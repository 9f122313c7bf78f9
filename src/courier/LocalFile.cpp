#include "LocalFile.h"

#include <sys/stat.h>

#include <string_view>

#include "store/Files.h"
#include "store/Text.h"
#include "transfer/Session.h"

namespace courier {

std::string FileSystemPath(const std::string& path) { return store::ToLocaleText(path); }

std::string UploadError(const transfer::Session& session, const std::string& localPath) {
    return UploadErrorText(session.GetLastErrorMessage(), localPath);
}

std::string UploadErrorText(const std::string& message, const std::string& localPath) {
    const std::string onDisk = FileSystemPath(store::TrimSpaces(localPath));
    if (onDisk.empty() || message.find(onDisk) == std::string::npos) return message;
    return store::FromLocaleText(message);
}

bool LocalFileExists(const std::string& path) {
    return store::IsRegularFile(FileSystemPath(store::TrimSpaces(path)));
}

std::string LocalFileProblem(const std::string& path) {
    const std::string why = transfer::WhyNotSendable(FileSystemPath(store::TrimSpaces(path)));
    // Empty: it appeared a moment after the check; the next request sends it.
    return why.empty() ? "File not found: " + store::TrimSpaces(path) : store::FromLocaleText(why);
}

const char* Unsendable(const store::QueueRow& pair) {
    const std::string_view controls("\r\n\0", 3);
    if (store::TrimSpaces(pair.remoteName).empty()) return "Remote name is empty";
    if (pair.remoteName.find_first_of(controls) != std::string::npos) {
        return "Remote name holds CR, LF or NUL";
    }
    if (pair.localPath.find('\0') != std::string::npos) return "Local path holds NUL";
    return nullptr;
}

FileStamp StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(FileSystemPath(store::TrimSpaces(path)).c_str(), &st) != 0) return {};
    return {st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace courier
