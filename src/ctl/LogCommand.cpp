#include "ctl/LogCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include "store/ActivityLog.h"

namespace ctl {
namespace {

constexpr const char* kSynopsis = "log [--follow] [-n N]";

// The log holds what servers and files said; whatever wrote it, no escape sequence from
// it reaches the terminal.
void PrintLogLine(const std::string& line) { PrintLine(EscapeControls(line, false)); }

// Prints the last COUNT lines of PATH; returns the offset after what was read.
std::streamoff PrintTail(const std::string& path, long count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (static_cast<long>(last.size()) > count) last.pop_front();
    }
    for (const std::string& line : last) PrintLogLine(line);
    in.clear();
    in.seekg(0, std::ios::end);
    return in.tellg();
}

}  // namespace

int RunLogCommand(const Args& args) {
    bool follow = false;
    long count = 20;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--follow" || args[i] == "-f") {
            follow = true;
        } else if (args[i] == "-n" && i + 1 < args.size()) {
            char* end = nullptr;
            count = std::strtol(args[++i].c_str(), &end, 10);
            if (*end != '\0' || count < 0) throw UsageError("log: -n needs a whole number");
        } else {
            throw UsageError(std::string("usage: ftpcourier-ctl ") + kSynopsis);
        }
    }
    const std::string path = ActivityLog::DefaultPath();
    std::streamoff offset = PrintTail(path, count);
    if (!follow) return 0;
    ino_t inode = 0;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) inode = st.st_ino;
    for (;;) {
        std::fflush(stdout);
        ::usleep(500 * 1000);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // Rotated (a new file) or cut: read the new one from its start.
        if (st.st_ino != inode || st.st_size < offset) {
            inode = st.st_ino;
            offset = 0;
        }
        if (st.st_size == offset) continue;
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written: wait for its end
            PrintLogLine(line);
            offset = in.tellg();
        }
    }
}

}  // namespace ctl
