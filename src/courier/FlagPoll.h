#pragma once
// The flag poll: the companion's upload request ("Timer5") and its exit order ("FTP_OK"
// reading "False" or missing), read every second and, between those polls, soon after
// another process commits to the store: a file watch on the store (inotify) runs a change
// check, so an idle program wakes for nothing.
#include <QFileSystemWatcher>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

#include "TimerView.h"

namespace courier {

struct RunContext;
class UploadCycle;

class FlagPoll {
  public:
    // CONTEXT and UPLOAD are the run's, owned by Courier; EXITWITH ends the program with
    // the status it is given.
    FlagPoll(RunContext& context, UploadCycle& upload, std::function<void(int)> exitWith);

    // Starts and stops the poll and the store's watch.
    void start();
    void stop();

    // One poll: looks at the companion's request slot and takes a finished request (the
    // upload tick runs as soon as the event loop is free), then obeys an exit order
    // (status 0). The exit runs the whole shutdown. Renews the store's watch (a new path, a
    // replaced file). Trapped: logged under "Timer1".
    void tick();
    // One change check: a poll when another process committed to the store since the last
    // check. A failing check is not logged (the poll logs the failure).
    void checkForChange();

    // The poll's timer (every second), and whether a change check is due (shortly after
    // the store's files changed: a burst of commits makes one check).
    TimerView polls() const { return TimerView::Of(timer_); }
    bool changeCheckPending() const { return changeTimer_.isActive(); }
    // Tests change how often the poll runs; INTERVAL zero stops it, leaving the store's watch.
    void setPollIntervalForTesting(std::chrono::milliseconds interval);

  private:
    // Watches the store's file, its write-ahead log and its folder, as far as they exist.
    void watchStore();

    RunContext& context_;
    UploadCycle& upload_;
    std::function<void(int)> exitWith_;
    QTimer timer_, changeTimer_;
    QFileSystemWatcher watcher_;
    bool watching_ = false;
    bool haveStamp_ = false;
    uint64_t stamp_ = 0;  // the store's change stamp at the last check
};

}  // namespace courier
