#include "store/InstanceLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "store/SettingsStore.h"

namespace store {

namespace {

constexpr const char* kLockFile = "ftpcourier.lock";
constexpr const char* kSocketFile = "ftpcourier.sock";

std::string BesideStore(const std::string& storePath, const char* name) {
    const std::size_t slash = storePath.rfind('/');
    return (slash == std::string::npos ? std::string() : storePath.substr(0, slash + 1)) + name;
}

std::string LockPathFor(const std::string& storePath) { return BesideStore(storePath, kLockFile); }

// Waits up to the deadline for EVENTS on FD; false when they did not come.
bool PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// One exchange on a connected socket: REQUEST out, true when the answer starts with ANSWER.
bool Exchange(int fd, std::string_view request, std::string_view answer,
              std::chrono::steady_clock::time_point deadline) {
    if (!PollUntil(fd, POLLOUT, deadline)) return false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string got;
    while (got.size() < answer.size()) {
        if (!PollUntil(fd, POLLIN, deadline)) return false;
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.compare(0, answer.size(), answer) == 0;
}

// The pid written in the lock file open as FD; 0 when there is none (yet).
pid_t ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > 0x7fffffff) return 0;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

InstanceLock::InstanceLock(const std::string& storePath) : path_(LockPathFor(storePath)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

bool InstanceLock::acquire() {
    if (fd_ >= 0) return true;
    CreateParentFolders(path_);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StoreError("lock file " + path_ + ": cannot open: " + std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        holder_ = ReadPid(fd);
        ::close(fd);
        if (err == EWOULDBLOCK) return false;
        throw StoreError("lock file " + path_ + ": cannot lock: " + std::strerror(err));
    }
    fd_ = fd;
    holder_ = ::getpid();
    const std::string text = std::to_string(holder_) + "\n";
    // The pid is for people and ftpcourier-ctl only: the lock itself is what counts, so a
    // failed write changes nothing.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
    return true;
}

pid_t InstanceLock::RunningInstance(const std::string& storePath) {
    const std::string path = LockPathFor(storePath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    pid_t running = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        running = ReadPid(fd);
        if (running == 0) running = -1;
    }
    ::close(fd);
    return running;
}

std::string InstanceLock::SocketPath(const std::string& storePath) {
    return BesideStore(storePath, kSocketFile);
}

bool InstanceLock::AskToShowWindow(const std::string& storePath, int timeoutMs) {
    const std::string path = SocketPath(storePath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A local connect completes at once or fails (EAGAIN: the backlog is full).
    const bool shown =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        Exchange(fd, "show\n", "shown\n", deadline);
    ::close(fd);
    return shown;
}

}  // namespace store
