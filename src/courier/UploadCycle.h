#pragma once
// The upload cycle: one file a tick, the companion's named pair first, else the head of the
// queue. While work is waiting the ticks follow each other as soon as the event loop is
// free; an idle cycle looks once a second. A failed transfer hands the session back to the
// connection manager; a pair is given up at its third failed transfer.
#include <QTimer>
#include <string>

#include "store/Clock.h"

struct RunContext;
class ConnectionManager;

class UploadCycle {
  public:
    // CONTEXT and CONNECTION are the run's, owned by Courier.
    UploadCycle(RunContext& context, ConnectionManager& connection);

    // Arms the next tick to run as soon as the event loop is free (a new connection, the
    // companion's request), and stops it.
    void arm() { tickTimer_.start(0); }
    void disarm();
    // One upload tick: refused while not connected or while a tick runs (the transfer
    // yields, so ticks run inside it). Blocks for the transfer, running pending events
    // after every chunk. Trapped: logged under "Timer5--strOldData = ...", after which the
    // cycle comes back by itself 30 s later.
    void tick();
    // The cycle again after a trapped tick, unless a tick is armed or running or the
    // connection manager has the session.
    void retryAfterTrap();

    QTimer& tickTimer() { return tickTimer_; }
    QTimer& retryTimer() { return retryTimer_; }

  private:
    // The next tick: at once while a named pair or a queued row waits, else in 1 s.
    void armNext();
    void armIdle();
    // Steps of the tick; they may throw, tick() traps. LOCALPATH and REMOTENAME report the
    // values reached to the trap.
    void runTick(std::string& localPath, std::string& remoteName);
    void sendNamedPair(const std::string& localPath, const std::string& remoteName);
    void sendQueueHead(std::string& localPath, std::string& remoteName);
    // Shows the transfer, notes its start and sends the file; yields to the event loop.
    bool transfer(const std::string& localPath, const std::string& remoteName,
                  clk::TimePoint& started);
    void recordSuccess(clk::TimePoint started, const std::string& localPath,
                       const std::string& remoteName);
    // What becomes of a pair whose transfer failed: retried from the named-pair keys after
    // the reconnect, given up at the third failure, or no longer in the keys because the
    // companion named another file during the transfer.
    enum class Retry { FromKeys, GivenUp, NotHeld };
    Retry recordFailure(bool namedPair, const std::string& localPath,
                        const std::string& remoteName);

    RunContext& context_;
    ConnectionManager& connection_;
    QTimer tickTimer_;
    // Single shot, armed by a trapped tick. Nothing else re-arms the tick while the session
    // stays open, so without it a passing fault (the store busy for longer than its
    // timeout) would stop the queue from draining until the companion asks again.
    QTimer retryTimer_;
};
