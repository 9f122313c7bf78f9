#include "LogCommand.h"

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

constexpr const char* kSynopsis = "log [--follow] [-n N] [--json]";

// One line of the log, or for --json as {"time": ..., "text": ...}: a line
// "YYYY-MM-dd HH:mm:ss TEXT" split at its stamp (time empty when it has none). The log
// holds what servers and files said; whatever wrote it, no escape sequence from it reaches
// the terminal (JSON escapes the controls itself).
void PrintLogLine(const std::string& line, bool json) {
    if (!json) {
        PrintLine(store::EscapeControls(line, false));
        return;
    }
    constexpr std::size_t kStamp = 19;  // "YYYY-MM-dd HH:mm:ss"
    const bool stamped = line.size() > kStamp && line[kStamp] == ' ' && line[4] == '-' &&
                         line[7] == '-' && line[13] == ':' && line[16] == ':';
    PrintLine(JsonObject()
                  .add("time", stamped ? line.substr(0, kStamp) : std::string())
                  .add("text", stamped ? line.substr(kStamp + 1) : line)
                  .text());
}

// Prints the last COUNT lines of PATH; returns the offset after what was read.
std::streamoff PrintTail(const std::string& path, long count, bool json) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (static_cast<long>(last.size()) > count) last.pop_front();
    }
    for (const std::string& line : last) PrintLogLine(line, json);
    in.clear();
    in.seekg(0, std::ios::end);
    return in.tellg();
}

}  // namespace

int RunLogCommand(const Args& args) {
    bool follow = false, json = false;
    long count = 20;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--follow" || args[i] == "-f") {
            follow = true;
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "-n" && i + 1 < args.size()) {
            char* end = nullptr;
            count = std::strtol(args[++i].c_str(), &end, 10);
            if (*end != '\0' || count < 0) throw UsageError("log: -n needs a whole number");
        } else {
            throw UsageError(std::string("usage: ftpcourier-ctl ") + kSynopsis);
        }
    }
    const std::string path = store::ActivityLog::DefaultPath();
    std::streamoff offset = PrintTail(path, count, json);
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
            PrintLogLine(line, json);
            offset = in.tellg();
        }
    }
}

}  // namespace ctl
