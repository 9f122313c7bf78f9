#pragma once
// The flag poll: the companion's upload request ("Timer5") and its exit order ("FTP_OK"
// reading "False" or missing), read every second and, between those polls, as soon as the
// store has changed (a change check every 100 ms).
#include <QTimer>
#include <cstdint>
#include <functional>

struct RunContext;
class UploadCycle;

class FlagPoll {
  public:
    // CONTEXT and UPLOAD are the run's, owned by Courier; EXITWITH ends the program with
    // the status it is given.
    FlagPoll(RunContext& context, UploadCycle& upload, std::function<void(int)> exitWith);

    // Starts and stops the poll and the change check.
    void start();
    void stop();

    // One poll: takes an upload request (the upload tick runs as soon as the event loop is
    // free), then obeys an exit order (status 0). Each is one store read; the exit runs
    // the whole shutdown. Trapped: logged under "Timer1".
    void tick();
    // One change check: a poll when the store changed since the last check. A failing
    // check is not logged (the poll logs the failure).
    void checkForChange();

    QTimer& timer() { return timer_; }
    QTimer& changeTimer() { return changeTimer_; }

  private:
    RunContext& context_;
    UploadCycle& upload_;
    std::function<void(int)> exitWith_;
    QTimer timer_, changeTimer_;
    bool haveStamp_ = false;
    uint64_t stamp_ = 0;  // the store's change stamp at the last check
};
