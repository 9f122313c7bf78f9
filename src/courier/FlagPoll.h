#pragma once
// The flag poll: every second the companion's upload request ("Timer5") and its exit order
// ("FTP_OK" reading "False" or missing).
#include <QTimer>
#include <functional>

struct RunContext;
class UploadCycle;

class FlagPoll {
  public:
    // CONTEXT and UPLOAD are the run's, owned by Courier; EXITWITH ends the program with
    // the status it is given.
    FlagPoll(RunContext& context, UploadCycle& upload, std::function<void(int)> exitWith);

    // One poll: takes an upload request (arms the upload tick), then obeys an exit order
    // (status 0). Each is one store read; the exit runs the whole shutdown. Trapped: logged
    // under "Timer1".
    void tick();

    QTimer& timer() { return timer_; }

  private:
    RunContext& context_;
    UploadCycle& upload_;
    std::function<void(int)> exitWith_;
    QTimer timer_;
};
