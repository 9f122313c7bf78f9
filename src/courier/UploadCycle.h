#pragma once
// The upload cycle: one file a tick, the companion's taken requests first (oldest first),
// else the queue from its head. While work is waiting the ticks follow each other as soon
// as the event loop is free; an idle cycle looks once a second. A pair leaves its place
// (the requests' journal and the slot, or the queue) only when it arrived or was given up
// into the queue's FtpFailed table. A failed transfer hands the session back to the
// connection manager and moves the pair behind the other work, tried again after a
// growing delay; see RetrySchedule for when it is given up. While a backlog waits, extra
// sessions (SessionPool) send pairs beside session one, picked by the same rule; their
// outcomes are booked here, as session one's are.
#include <QTimer>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LocalFile.h"
#include "PairOrder.h"
#include "RequestSlot.h"
#include "RetrySchedule.h"
#include "SessionPool.h"
#include "TimerView.h"
#include "TransferDisplay.h"
#include "base/Clock.h"
#include "store/FtpConfig.h"
#include "store/QueueDb.h"
#include "transfer/Session.h"

namespace courier {

struct RunContext;
class ConnectionManager;

class UploadCycle {
  public:
    // Marks an upload tick as running for as long as it lives: the one place that sets and
    // clears "uploading".
    class RunningTick {
      public:
        explicit RunningTick(bool& running) : running_(&running) { *running_ = true; }
        RunningTick(RunningTick&& other) noexcept
            : running_(std::exchange(other.running_, nullptr)) {}
        RunningTick(const RunningTick&) = delete;
        RunningTick& operator=(const RunningTick&) = delete;
        RunningTick& operator=(RunningTick&&) = delete;
        ~RunningTick() {
            if (running_) *running_ = false;
        }

      private:
        bool* running_;
    };

    // CONTEXT and CONNECTION are the run's, owned by Courier.
    UploadCycle(RunContext& context, ConnectionManager& connection);

    // Arms the next tick to run as soon as the event loop is free (a new connection, the
    // companion's request), and stops it.
    void arm() { tickTimer_.start(0); }
    void disarm();
    // Session one connected: the server may take more sessions again; the tick is armed.
    void onConnected();
    // The stop order: the extra sessions end (their pairs stay queued, nothing counted).
    void stopExtraSessions() { pool_.stopAll(); }
    // One upload tick: refused while not connected or while a tick runs (the transfer
    // yields, so ticks run inside it). Blocks for the transfer, running pending events
    // after every chunk. Trapped: logged under "Timer5--strOldData = ...", after which the
    // cycle comes back by itself 30 s later.
    void tick();
    // The cycle again after a trapped tick, unless a tick is armed or running or the
    // connection manager has the session.
    void retryAfterTrap();
    // Looks at the companion's request slot: true when a request was taken (see
    // RequestSlot). Throws StoreError.
    bool takeNamedRequest() { return slot_.look(); }

    // An upload tick is in progress.
    bool uploading() const { return uploading_; }
    // A tick runs, or one ended inside the shutdown: its file may still be named as under
    // transfer ("FileName").
    bool tickUnfinished() const { return uploading_ || cutShort_; }
    // Successful uploads, counted on from the total the last run left (restoreTotal).
    int64_t uploadTotal() const { return uploadTotal_; }
    // The total of the last run, as start-up restores it: no total without a last transfer
    // line ("MEMO").
    void restoreLastTransfer();
    // The last file sent, its time and today's count, from the queue database (start-up,
    // every file sent, and the first tick of a new day). Throws StoreError.
    void showLastTransfer();
    // The transfer's progress event (see TransferDisplay). Throws StoreError.
    void onTransferProgress(int64_t currentBytes, int64_t totalBytes) {
        display_.onProgress(currentBytes, totalBytes);
    }
    // Failed transfers of PAIR since it last arrived.
    int32_t attemptsOf(const store::QueueRow& pair) const { return schedule_.attemptsOf(pair); }
    // No pair has failed since it last arrived.
    bool noFailures() const { return schedule_.empty(); }

    // The next tick (while armed: at once, or in 1 s) and the comeback after a trapped tick.
    TimerView nextTick() const { return TimerView::Of(tickTimer_); }
    TimerView retryAfterTrapTimer() const { return TimerView::Of(retryTimer_); }
    // A tick taken as running while the result lives, so that tests reach what happens
    // inside one without a transfer.
    [[nodiscard]] RunningTick holdTickForTesting() { return RunningTick(uploading_); }

  private:
    // Where the pair in hand is held.
    using Source = PairSource;

    // The next tick: at once while a named pair or a queued row waits, else in 1 s.
    void armNext();
    void armIdle();
    // Steps of the tick; they may throw, tick() traps. LOCALPATH and REMOTENAME report the
    // values reached to the trap.
    void runTick(std::string& localPath, std::string& remoteName);
    // The next pair to send and where it is held (see PickNextPair). False when nothing is
    // due.
    bool nextDue(Source& source, store::QueueRow& pair) {
        return nextDue(source, pair, pool_.underWay());
    }
    // The same, never a pair whose remote name is in UNDERWAY.
    bool nextDue(Source& source, store::QueueRow& pair, const std::set<std::string>& underWay);
    // Hands due pairs of the queue to extra sessions while the backlog calls for them
    // (SessionsWanted); retires the idle ones once it no longer does.
    void fillExtraSessions();
    // The outcome of an extra session's job, booked as session one's are (no session is
    // handed to the connection manager: session one goes on).
    void settleExtra(const PairPick& pick, const ExtraOutcome& outcome);
    // The configuration the extra sessions go by (how many, and how each opens), read again
    // only when another program changed the store or session one logged in since.
    const store::FtpAttemptSettings& extraSettings();
    // How an extra session opens: as session one did, with the store's pin as it is now.
    ExtraJob extraJob(const store::QueueRow& pair);
    // What a file that arrived changes: the total, "MEMO", the queue (finished), the last
    // transfer, the log line.
    void countArrival(const store::QueueRow& pair, clk::TimePoint at, int64_t bytes,
                      double seconds);
    // A failed transfer counted for PAIR: given up, or moved behind the other work.
    void countFailure(Source source, const store::QueueRow& pair, bool refused,
                      const std::string& error);
    // The first tick of a run: a transfer that an earlier run recorded and did not end
    // (stopped, killed) seeds the session, so that its partial file is resumed.
    void resumeWhatAnEarlierRunLeft();
    void sendPair(Source source, const store::QueueRow& pair);
    // Shows the transfer, notes its start and delivers the file; yields to the event loop.
    transfer::Delivery transfer(const store::QueueRow& pair, clk::SteadyPoint& started);
    void recordSuccess(clk::SteadyPoint started, const store::QueueRow& pair);
    // A failed transfer: counted for the pair, given up or moved behind the other work with
    // its retry time; the session goes to the connection manager.
    void recordFailure(Source source, const store::QueueRow& pair, bool refused);
    // Moves PAIR to FtpFailed with ATTEMPTS and ERROR, logs it and takes it from the
    // journal, the slot (while it holds it) and the queue. TRANSIENTONLY: every failure
    // was transient, so it gets a second chance at the next success.
    void giveUp(const store::QueueRow& pair, int attempts, const std::string& error,
                bool transientOnly = false);
    // Deletes the partial files of pairs given up while session one was not free to.
    void discardLeftPartials();
    // PAIR ended (arrived at *SENTAT, or given up when null): it leaves the journal, the
    // slot and the queue, and an arrival becomes the last file sent.
    void finished(const store::QueueRow& pair, const std::string* sentAt = nullptr);
    // After a success: the pairs given up after transient failures only go back to the
    // queue, once.
    void secondChance();
    // True while the file that changed during its last transfer has not held still for a
    // tick yet.
    bool stillChanging(const std::string& localPath);

    RunContext& context_;
    ConnectionManager& connection_;
    RequestSlot slot_;
    RetrySchedule schedule_;
    TransferDisplay display_;
    bool uploading_ = false;
    bool cutShort_ = false;  // a tick ended inside the shutdown
    int64_t uploadTotal_ = 0;
    // The files that changed while they were sent (by any session), by local path: each
    // one's size and modification time at its last look and when that was, so that it is
    // sent again only once they held still for a tick. Each waits on its own: one file's
    // change never resets or drops another's wait, nor does a tick another pair's outcome
    // runs at once shorten it.
    struct UnsettledFile {
        FileStamp stamp;
        clk::TimePoint lookedAt;
    };
    std::map<std::string, UnsettledFile> unsettled_;
    bool resumeChecked_ = false;
    // The partial files an earlier run left, by remote name: seeded into the session that
    // takes the pair.
    std::map<std::string, store::QueueDb::TransferRecord> earlier_;
    std::string inHand_;                     // session one's remote name while it sends
    std::vector<std::string> discardLater_;  // partial files for session one to delete
    bool settlingExtra_ = false;             // an extra session's outcome is being booked
    bool sessionOneUp_ = false;              // session one has logged in once
    std::optional<store::FtpAttemptSettings> extraSettings_;
    uint64_t extraSettingsStamp_ = 0;  // the store's ChangeStamp when it was read
    SessionPool pool_;
    std::string shownDay_;  // "YYYY-MM-dd" of the last transfer line's today
    QTimer tickTimer_;
    // Single shot, armed by a trapped tick. Nothing else re-arms the tick while the session
    // stays open, so without it a passing fault (the store busy for longer than its
    // timeout) would stop the queue from draining until the companion asks again.
    QTimer retryTimer_;
};

}  // namespace courier
