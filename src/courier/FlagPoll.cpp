#include "FlagPoll.h"

#include "FileWatch.h"
#include "RunContext.h"
#include "Trap.h"
#include "UploadCycle.h"

namespace courier {

namespace {

// From the store's files changing to the change check: a burst of commits makes one check,
// and the companion's flags are seen well within 100 ms.
constexpr int kChangeCheckDelayMs = 10;

}  // namespace

FlagPoll::FlagPoll(RunContext& context, UploadCycle& upload, std::function<void(int)> exitWith)
    : context_(context), upload_(upload), exitWith_(std::move(exitWith)) {
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { tick(); });
    changeTimer_.setSingleShot(true);
    changeTimer_.setInterval(kChangeCheckDelayMs);
    QObject::connect(&changeTimer_, &QTimer::timeout, &changeTimer_, [this] { checkForChange(); });
    const auto changed = [this] {
        if (watching_ && !changeTimer_.isActive()) changeTimer_.start();
    };
    QObject::connect(&watcher_, &QFileSystemWatcher::fileChanged, &changeTimer_, changed);
    QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, &changeTimer_, changed);
}

void FlagPoll::start() {
    haveStamp_ = false;
    watching_ = true;
    watchStore();
    timer_.start();
}

void FlagPoll::stop() {
    watching_ = false;
    timer_.stop();
    changeTimer_.stop();
    UnwatchAll(watcher_);
}

void FlagPoll::setPollIntervalForTesting(std::chrono::milliseconds interval) {
    if (interval.count() == 0) {
        timer_.stop();
        return;
    }
    timer_.setInterval(static_cast<int>(interval.count()));
}

void FlagPoll::watchStore() {
    if (!watching_) return;
    const std::string file = context_.settings.store().Path();
    const std::string folder = file.substr(0, file.rfind('/'));
    WatchExactly(watcher_, {QString::fromStdString(file), QString::fromStdString(file + "-wal"),
                            QString::fromStdString(folder)});
}

void FlagPoll::tick() {
    RunTrapped(
        [this] {
            if (upload_.takeNamedRequest()) upload_.arm();
            if (context_.settings.exitOrdered()) exitWith_(0);
        },
        [] { return "Timer1"; });
    watchStore();
}

void FlagPoll::checkForChange() {
    bool changed = false;
    // A store that fails is left to the poll, which logs it once a second.
    base::Trap(
        [this, &changed] {
            const uint64_t stamp = context_.settings.store().ChangeStamp();
            changed = !haveStamp_ || stamp != stamp_;
            haveStamp_ = true;
            stamp_ = stamp;
        },
        [](const std::string&) {});
    watchStore();
    if (changed) tick();
}

}  // namespace courier
