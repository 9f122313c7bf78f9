#pragma once
// Calls from worker threads, run on the thread that made the mailbox through its event
// loop. A worker queues a call under the mailbox's own lock and wakes the loop through an
// eventfd: no worker enters Qt, and the hand-over is a plain mutex (which ThreadSanitizer
// sees, unlike Qt's event queue).
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace courier {

class Mailbox {
  public:
    Mailbox();   // on the owner's thread
    ~Mailbox();  // the calls still queued are dropped
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Any thread: CALL runs on the owner's thread once its event loop gets to it, in the
    // order posted. Never waits for the owner.
    void post(std::function<void()> call);

  private:
    void deliver();

    int fd_ = -1;  // the eventfd; -1: none could be made, a timer looks instead
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer poll_;
    std::mutex mutex_;
    std::vector<std::function<void()>> calls_;
};

}  // namespace courier
