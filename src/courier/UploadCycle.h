#pragma once
// The upload cycle: one file a tick, the companion's named pair first, else the head of the
// queue. While work is waiting the ticks follow each other as soon as the event loop is
// free; an idle cycle looks once a second. A pair leaves its place (keys or queue) only when
// it arrived or was given up into the queue's FtpFailed table. A failed transfer hands the
// session back to the connection manager. A pair is given up at its third refusal by the
// server (5xx to STOR or the rename) or its twentieth failed transfer; failures that say
// nothing about the file (the connection, timeouts, 4xx) never give it up sooner.
#include <QTimer>
#include <string>

#include "ftp/cFTP.h"
#include "store/Clock.h"
#include "store/QueueDb.h"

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
    // Where the pair in hand is held.
    enum class Source { Keys, Queue };

    // The next tick: at once while a named pair or a queued row waits, else in 1 s.
    void armNext();
    void armIdle();
    // Steps of the tick; they may throw, tick() traps. LOCALPATH and REMOTENAME report the
    // values reached to the trap.
    void runTick(std::string& localPath, std::string& remoteName);
    void sendPair(Source source, const QueueRow& pair);
    // Shows the transfer, notes its start and delivers the file; yields to the event loop.
    cFTP::Delivery transfer(const QueueRow& pair, clk::TimePoint& started);
    void recordSuccess(clk::TimePoint started, const QueueRow& pair);
    // A failed transfer: counted for the pair, given up or kept (back at the head of the
    // queue when the companion named another file meanwhile); the session goes to the
    // connection manager.
    void recordFailure(Source source, const QueueRow& pair, bool refused);
    // Moves PAIR to FtpFailed with ATTEMPTS and ERROR, logs it and takes it from the keys
    // (while they hold it) and the queue.
    void giveUp(const QueueRow& pair, int attempts, const std::string& error);
    // True while the file that changed during its last transfer has not held still for a
    // tick yet.
    bool stillChanging(const std::string& localPath);

    RunContext& context_;
    ConnectionManager& connection_;
    QTimer tickTimer_;
    // Single shot, armed by a trapped tick. Nothing else re-arms the tick while the session
    // stays open, so without it a passing fault (the store busy for longer than its
    // timeout) would stop the queue from draining until the companion asks again.
    QTimer retryTimer_;
};
