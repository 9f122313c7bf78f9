#pragma once
// One program per settings store: an advisory lock (flock) on "ftpcourier.lock" beside the
// store's file, held for as long as the program runs and released by the kernel when it
// ends, however it ends. The file holds the holder's pid, for messages and
// ftpcourier-ctl status. Beside it, the running program listens on a local socket for a
// second start's request to show its window.
#include <sys/types.h>

#include <string>

namespace store {

class InstanceLock {
  public:
    // The lock of the settings store whose file is STOREPATH; nothing is taken yet.
    explicit InstanceLock(const std::string& storePath);
    ~InstanceLock();  // releases the lock when held
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting, creating the folder (0700) and the file (0600) when
    // missing, and writes our pid into it. False when another process holds it: holder()
    // then names that process (0 when it has not written its pid yet). Throws StoreError
    // when the file cannot be created or opened.
    bool acquire();
    pid_t holder() const { return holder_; }
    const std::string& path() const { return path_; }

    // The pid of the process holding the lock of STOREPATH: 0 when none does, -1 when one
    // does but its pid cannot be read. Creates nothing; never throws; never blocks.
    static pid_t RunningInstance(const std::string& storePath);

    // The running program's local socket for STOREPATH: "ftpcourier.sock" beside the lock.
    static std::string SocketPath(const std::string& storePath);
    // Asks the program running on STOREPATH to show its window (the line "show" on its
    // socket) and waits up to TIMEOUTMS for its answer. True once it answered that the
    // window is shown; false when nothing listens or no answer came in time. Never throws.
    static bool AskToShowWindow(const std::string& storePath, int timeoutMs = 2000);

  private:
    std::string path_;
    int fd_ = -1;
    pid_t holder_ = 0;
};

}  // namespace store
