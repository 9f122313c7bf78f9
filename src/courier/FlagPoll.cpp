#include "courier/FlagPoll.h"

#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "courier/UploadCycle.h"

namespace {

// The companion's request and exit order are seen within this time.
constexpr int kChangeCheckMs = 100;

}  // namespace

FlagPoll::FlagPoll(RunContext& context, UploadCycle& upload, std::function<void(int)> exitWith)
    : context_(context), upload_(upload), exitWith_(std::move(exitWith)) {
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { tick(); });
    changeTimer_.setInterval(kChangeCheckMs);
    QObject::connect(&changeTimer_, &QTimer::timeout, &changeTimer_, [this] { checkForChange(); });
}

void FlagPoll::start() {
    haveStamp_ = false;
    timer_.start();
    changeTimer_.start();
}

void FlagPoll::stop() {
    timer_.stop();
    changeTimer_.stop();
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

void FlagPoll::checkForChange() {
    bool changed = false;
    // A store that fails is left to the poll, which logs it once a second, not ten times.
    base::Trap(
        [this, &changed] {
            const uint64_t stamp = context_.settings.store().ChangeStamp();
            changed = !haveStamp_ || stamp != stamp_;
            haveStamp_ = true;
            stamp_ = stamp;
        },
        [](const std::string&) {});
    if (changed) tick();
}
