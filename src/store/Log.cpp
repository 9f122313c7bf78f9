#include "store/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/Clock.h"
#include "store/Files.h"
#include "store/Text.h"

namespace store {

namespace {

std::string& AppFolderOfTheLog() {
    static std::string folder;
    return folder;
}

// Logging is switched on by placing any ordinary file in the folder: a regular file whose
// name does not start with '.' (hidden). Sub-folders and special files do not count.
bool HoldsOrdinaryFile(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// The callers are failure handlers: nothing may escape from here.
void WriteLog(const std::string& message) {
    try {
        const std::string& appFolder = LogAppFolder();
        if (appFolder.empty()) return;
        const std::string folder = appFolder + "log/";
        if (!HoldsOrdinaryFile(folder)) return;
        const clk::TimePoint now = clk::Now();
        const std::string file = folder + "log" + clk::FormatDate8(now) + ".txt";
        // One failure, one line: a CR or LF inside a description (a multi-line server
        // reply, a crafted file name) would otherwise start a line that looks like another
        // entry, and an escape sequence would reach the reader's terminal.
        const std::string line =
            ToLocaleText(" <" + clk::FormatDateTime(now) + "> " + PrintableLine(message)) + "\r\n";
        // O_NONBLOCK: a FIFO put in place of the file must not hang a failure handler.
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) return;
        WriteAll(fd, line);
        ::close(fd);
    } catch (...) {
    }
}

void SetLogAppFolder(std::string appFolder) { AppFolderOfTheLog() = std::move(appFolder); }

const std::string& LogAppFolder() { return AppFolderOfTheLog(); }

}  // namespace store
