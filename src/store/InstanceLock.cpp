#include "store/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/SettingsStore.h"

namespace {

constexpr const char* kLockFile = "ftpcourier.lock";

std::string LockPathFor(const std::string& storePath) {
    const std::size_t slash = storePath.rfind('/');
    return (slash == std::string::npos ? std::string() : storePath.substr(0, slash + 1)) +
           kLockFile;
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
