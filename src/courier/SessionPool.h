#pragma once
// The extra sessions of a backlog, on the core's thread: which worker holds which pair, how
// many sessions the server takes, and the short lines the window shows for them. A worker
// (ExtraSession) only does the network work; its outcome comes back here through the event
// loop, and the owner's SETTLE does the bookkeeping with the code session one uses.
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExtraSession.h"
#include "Mailbox.h"
#include "PairOrder.h"

namespace courier {

struct RunContext;

class SessionPool {
  public:
    // On the core's thread: SETTLE for each job's outcome, with the pair it was for; GREW
    // when a new session has opened (another may start now).
    SessionPool(RunContext& context,
                std::function<void(const PairPick&, const ExtraOutcome&)> settle,
                std::function<void()> grew);
    ~SessionPool();  // stops the workers (stopAll)
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // The remote names (spaces around them ignored) the workers have in hand.
    std::set<std::string> underWay() const;
    // Workers with a pair in hand.
    int busy() const;
    // The sessions the server took at most (session one included); 0: no limit seen.
    int serverLimit() const { return serverLimit_; }
    // A worker can take a pair now while WANTED sessions are called for: one is idle, or
    // one more may start (fewer than WANTED run, none is still opening, and no session was
    // refused within a minute).
    bool canTake(int wanted) const;
    // Hands PICK (JOB: how to open and what to send) to an idle worker, or a new one.
    void hand(const PairPick& pick, ExtraJob job);
    // Idle workers close their sessions and end until at most KEEP workers are left (0: the
    // backlog is gone; more: the setting was lowered). A busy worker is never cut: it
    // finishes its pair and is retired once idle.
    void retireIdle(int keep = 0);
    // The stop order: every worker's waits end now; the threads are joined within
    // kStopMs together. Their pairs stay where they are and nothing of them is counted.
    void stopAll();
    // Session one reconnected: the server may take more sessions again.
    void resetLimit() { serverLimit_ = 0; }

    static constexpr int kStopMs = 1500;
    // After an extra session was refused, no new one is tried for this long.
    static constexpr std::chrono::seconds kRefusedWait{60};

  private:
    struct Worker {
        int id = 0;
        std::unique_ptr<ExtraSession> session;
        bool busy = false, loggedIn = false, retiring = false;
        PairPick pick;
    };
    void onOutcome(int id, const ExtraOutcome& outcome);
    void onOpened(int id);
    // The window's lines for the transfers of the workers.
    void showTransfers();

    RunContext& context_;
    std::function<void(const PairPick&, const ExtraOutcome&)> settle_;
    std::function<void()> grew_;
    Mailbox mail_;      // the workers' reports come through it; outlives the workers
    QTimer showTimer_;  // the window's lines while a worker sends
    std::vector<Worker> workers_;
    int nextId_ = 1;
    int serverLimit_ = 0;
    std::chrono::steady_clock::time_point refusedAt_{};
    bool refused_ = false;
    bool stopped_ = false;
};

}  // namespace courier
