#pragma once
// The billing import: the lines "local path,remote name" of CallBill.txt in the
// application folder become queue rows, soon after the file or the folder changes (a file
// watch, inotify) and, as a safety net, every 5 s. The file is claimed (renamed to
// CallBill.txt.claimed) before it is read, so lines the companion writes later land in a
// new CallBill.txt. The claimed file is read on from the byte offset recorded in the queue
// with the rows it gave, so no line is queued twice, also across a crash; it is deleted
// only when all of it is queued, it has not changed for one import interval and no other
// process has it open for writing.
#include <QFileSystemWatcher>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "TimerView.h"
#include "base/Clock.h"

namespace courier {

struct RunContext;

class BillingImport {
  public:
    // CONTEXT is the run's, owned by Courier. QUEUED (may be empty) runs after a slice that
    // queued rows.
    explicit BillingImport(RunContext& context, std::function<void()> queued = {});

    // One pass: steps without a budget until nothing more is waiting. Blocks for the files,
    // the queue (a commit per 256 KiB read) and at most 0.5 s for the companion's lock on
    // the billing file. Trapped: logged under "TimerFile".
    void tick();

    // One bounded step of a pass: goes on with the claimed file, reading about BYTEBUDGET
    // bytes (at least to the end of one line), or, once that file is gone, claims the
    // billing file. True when more is waiting for the next step: the budget ran out, or
    // a new claim is to be read. Trapped like tick(); false after a failure.
    bool step(std::size_t byteBudget);

    // One slice of a pass, what the timer runs: bounded steps until nothing more is
    // waiting or about 10 ms have passed; with more waiting, the next slice runs as soon as
    // the event loop is free, so a huge billing file never freezes the window. Trapped like
    // tick().
    void slice();

    // Starts and stops the import timer (every 5 s a slice, then the queue line) and the
    // watch on the billing file and its folder (a change: a slice, then the queue line,
    // about 10 ms later; a burst of changes makes one).
    void start();
    void stop();
    TimerView imports() const { return TimerView::Of(timer_); }
    bool watchPassPending() const { return watchTimer_.isActive(); }
    // Tests change how often the safety-net pass runs.
    void setPassIntervalForTesting(std::chrono::milliseconds interval) {
        timer_.setInterval(static_cast<int>(interval.count()));
    }
    // The next slice of a pass that did not fit into one is queued (it runs only while the
    // import timer runs).
    bool sliceQueued() const { return nextSlice_.isActive(); }

  private:
    // The claimed file as first seen in its present state, to tell when it has settled.
    struct SeenState {
        int64_t device = -1, inode = -1, size = -1, modifiedNs = -1;
        clk::TimePoint since{};
    };
    enum class Claimed { Kept, MoreWaiting, Deleted };

    bool stepBody(std::size_t byteBudget);
    // A pass: a slice, then the queue line.
    void pass();
    // Watches the folder, the billing file and the claimed file, as far as they exist.
    void watchFiles();
    Claimed importClaimed(const std::string& claimed, std::size_t byteBudget);
    // True when the file in state STATE has been seen unchanged for the settling time.
    bool unchangedLongEnough(const SeenState& state);

    RunContext& context_;
    std::function<void()> queued_;
    // watchTimer_: the pass after a change; settleTimer_: the pass when the claimed file
    // will have settled while a new billing file waits behind it.
    QTimer timer_, nextSlice_, watchTimer_, settleTimer_;
    QFileSystemWatcher watcher_;
    SeenState seen_;
    std::size_t queuedRows_ = 0;  // by the slice under way
    // How long the claimed file, all of it queued, still has to stay unchanged before it
    // can go (zero: it is not waiting for that).
    std::chrono::milliseconds settleLeft_{0};
};

}  // namespace courier
