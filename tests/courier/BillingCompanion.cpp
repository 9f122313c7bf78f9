// A companion writing the billing file, for the import's tests:
//   billing_companion FILE MODE FIRST COUNT PAUSE_US
// appends the lines "/rec/cN.wav,cN.wav" CR LF for N = FIRST .. FIRST+COUNT-1, each in two
// writes PAUSE_US microseconds apart (a reader sees half lines, and a claim lands between
// the open and the last write). MODE "close" opens, appends and closes for every line;
// "hold" opens the file once and closes it at the end.
// Exit status 0, or 1 with a message when a write fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int Fail(const char* what) {
    std::fprintf(stderr, "billing_companion: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: billing_companion FILE close|hold FIRST COUNT PAUSE_US\n");
        return 2;
    }
    const std::string file = argv[1], mode = argv[2];
    const long first = std::atol(argv[3]), count = std::atol(argv[4]);
    const auto pause = std::chrono::microseconds(std::atol(argv[5]));
    const bool hold = mode == "hold";
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = hold ? ::open(file.c_str(), flags, 0644) : -1;
    if (hold && fd < 0) return Fail("open");
    for (long n = first; n < first + count; ++n) {
        const std::string line =
            "/rec/c" + std::to_string(n) + ".wav,c" + std::to_string(n) + ".wav\r\n";
        if (!hold && (fd = ::open(file.c_str(), flags, 0644)) < 0) return Fail("open");
        const std::size_t half = line.size() / 2;
        if (!WriteAll(fd, line.substr(0, half))) return Fail("write");
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        if (!WriteAll(fd, line.substr(half))) return Fail("write");
        if (!hold) ::close(fd);
    }
    if (hold) ::close(fd);
    return 0;
}
