#pragma once
// One extra session for a backlog: a worker thread with a session of its own (its own
// control connection and TLS session). It does network work and reads local files, nothing
// else: no store, no log, no view. Each pair it is handed is delivered on its own session,
// opened first where needed, and the outcome is handed to the owner's callback ON THE
// WORKER THREAD; the owner posts it to its own thread. Every wait of its client ends within
// a wait slice once stop() was called.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transfer/Session.h"

namespace courier {

// One pair for an extra session: what to open (as session one would, read from the store
// now) and what to send.
struct ExtraJob {
    store::Protocol protocol = store::Protocol::Ftp;  // session one's
    transfer::SessionConfig config;
    std::string folder;      // the remote folder to enter, as session one enters it
    std::string localPath;   // as the file system names it
    std::string remoteName;  // as the queue holds it
    struct Partial {         // a partial file an earlier run left for this pair
        int64_t localSize = 0, localModifiedNs = 0;
    };
    std::optional<Partial> resume;
};

// What became of an extra session's job.
struct ExtraOutcome {
    bool opened = false;  // false: the session could not be opened; nothing was sent
    transfer::Delivery delivery = transfer::Delivery::Transient;
    std::string error;      // the client's last error (password hidden), when it failed
    int64_t resumedAt = 0;  // the byte the upload resumed at
    int64_t bytes = 0;      // the file's size as sent
    double seconds = 0;     // how long the delivery took
};

class ExtraSession {
  public:
    // On the worker thread: OPENED once its session is open and in the folder, DONE once per
    // job, after the job's outcome is final.
    ExtraSession(std::function<void()> opened, std::function<void(const ExtraOutcome&)> done);
    // Stops the thread and joins it (see finish), waiting at most kJoinMs.
    ~ExtraSession();
    ExtraSession(const ExtraSession&) = delete;
    ExtraSession& operator=(const ExtraSession&) = delete;

    // Hands JOB to the thread; the session must be idle.
    void start(ExtraJob job);
    // Ends every wait at once; the thread closes its session and ends. Never blocks.
    void stop();
    // Stops the thread and joins it, waiting until DEADLINE at most; a thread still busy
    // then (a local read that hangs) is left to end by itself, touching nothing of the
    // owner. From then on DONE runs no more.
    void finish(std::chrono::steady_clock::time_point deadline);
    // Bytes handed over of the file under way, and its size (for the window).
    int64_t sentBytes() const { return shared_->sent.load(); }
    int64_t totalBytes() const { return shared_->total.load(); }

    static constexpr int kJoinMs = 1500;

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake, ended;
        std::optional<ExtraJob> job;
        bool finished = false;   // the thread has left its loop
        bool ownerGone = false;  // DONE must not run any more
        std::atomic<bool> stop{false};
        std::atomic<int64_t> sent{0}, total{0};
        std::function<void()> opened;
        std::function<void(const ExtraOutcome&)> done;
        // Runs CALL unless the owner is gone or stopped the thread.
        template <typename Call>
        void report(Call&& call) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!ownerGone && !stop) call();
        }
    };
    static void Run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace courier
