#include "store/ActivityLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/Clock.h"
#include "store/Files.h"
#include "store/Text.h"

namespace store {

namespace {

void Echo(Priority priority, const std::string& terminalLine, const std::string& text) {
    const std::string line = StderrIsJournal()
                                 ? "<" + std::to_string(static_cast<int>(priority)) + ">" + text
                                 : "ftpcourier: " + terminalLine;
    std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void ReportOnStderr(Priority priority, std::string_view text) {
    try {
        const std::string line = PrintableLine(text);
        Echo(priority, line, line);
    } catch (...) {
    }
}

ActivityLog::ActivityLog(std::string path, int64_t maxBytes, bool echo)
    : path_(std::move(path)), maxBytes_(maxBytes), echo_(echo) {}

std::string ActivityLog::DefaultFolder() {
    return XdgBaseFolder("XDG_STATE_HOME", ".local/state") + "/ftpcourier";
}

std::string ActivityLog::DefaultPath() { return DefaultFolder() + "/activity.log"; }

void ActivityLog::write(std::string_view text, Priority priority) {
    try {
        // Server replies and file names reach a terminal through this line (stderr,
        // ftpcourier-ctl log): one line, no escape sequences.
        const std::string message = PrintableLine(text);
        std::string line = clk::FormatDateTime(clk::Now()) + " " + message;
        if (echo_) Echo(priority, line, message);
        line += '\n';
        if (path_.empty()) return;
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= maxBytes_) {
            ::rename(path_.c_str(), (path_ + ".1").c_str());
        }
        // O_NONBLOCK: a FIFO put in place of the file must not hang the core.
        int fd =
            ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0 && errno == ENOENT) {
            MakeParentFolders(path_);
            fd =
                ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        }
        if (fd < 0) return;
        WriteAll(fd, line);
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace store
