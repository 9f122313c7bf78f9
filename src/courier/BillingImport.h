#pragma once
// The billing import: every 5 s the lines "local path,remote name" of CallBill.txt in the
// application folder become queue rows. The file is claimed (renamed to
// CallBill.txt.claimed) before it is read, so lines the companion writes later land in a
// new CallBill.txt. The claimed file is read on from the byte offset recorded in the queue
// with the rows it gave, so no line is queued twice, also across a crash; it is deleted
// only when all of it is queued, it has not changed for one import interval and no other
// process has it open for writing.
#include <QTimer>
#include <cstddef>
#include <cstdint>

#include "base/Clock.h"
#include "courier/TimerView.h"

struct RunContext;

class BillingImport {
  public:
    // CONTEXT is the run's, owned by Courier.
    explicit BillingImport(RunContext& context);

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

    // Starts and stops the import timer (every 5 s a slice, then the queue line).
    void start() { timer_.start(); }
    void stop();
    TimerView imports() const { return TimerView::Of(timer_); }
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
    Claimed importClaimed(const std::string& claimed, std::size_t byteBudget);
    // True when the file in state STATE has been seen unchanged for the settling time.
    bool unchangedLongEnough(const SeenState& state);

    RunContext& context_;
    QTimer timer_, nextSlice_;
    SeenState seen_;
};
