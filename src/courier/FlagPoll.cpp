#include "courier/FlagPoll.h"

#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "courier/UploadCycle.h"

FlagPoll::FlagPoll(RunContext& context, UploadCycle& upload, std::function<void(int)> exitWith)
    : context_(context), upload_(upload), exitWith_(std::move(exitWith)) {
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { tick(); });
}

void FlagPoll::tick() {
    RunTrapped(
        [this] {
            if (context_.settings.uploadRequested()) {
                context_.settings.takeUploadRequest();
                upload_.arm();
            }
            if (context_.settings.exitOrdered()) exitWith_(0);
        },
        [] { return "Timer1"; });
}
