#include "store/ActivityLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/Clock.h"
#include "store/Files.h"
#include "store/Text.h"

namespace {

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

// Creates every missing folder of PATH's parent, mode 0700.
void MakeParentFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

ActivityLog::ActivityLog(std::string path, int64_t maxBytes, bool echo)
    : path_(std::move(path)), maxBytes_(maxBytes), echo_(echo) {}

std::string ActivityLog::DefaultFolder() {
    // A relative XDG_STATE_HOME is invalid and ignored, as the XDG rules say.
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const std::string base =
        xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : HomeFolder() + "/.local/state";
    return base + "/ftpcourier";
}

std::string ActivityLog::DefaultPath() { return DefaultFolder() + "/activity.log"; }

void ActivityLog::write(std::string_view text) {
    try {
        // Server replies and file names reach a terminal through this line (stderr,
        // ftpcourier-ctl log): one line, no escape sequences.
        std::string line = PrintableLine(clk::FormatDateTime(clk::Now()) + " " + std::string(text));
        line += '\n';
        if (echo_) {
            std::fputs(("ftpcourier: " + line).c_str(), stderr);
        }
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
