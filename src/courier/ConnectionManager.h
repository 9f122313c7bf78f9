#pragma once
// The connection manager: one connect attempt every 3 s (the first at start-up at once),
// eleven attempts, then a countdown of 300 s and the program's own exit with status 75, so
// that the session's service manager starts it again. After the server refused the login
// the next attempt waits 60 s (a server's intrusion filter bans an address that keeps
// failing logins); a setting that cannot work (port, server or user name) fails the attempt
// before any connection.
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/Clock.h"

struct RunContext;

class ConnectionManager {
  public:
    // CONTEXT is the run's, owned by Courier. ONCONNECTED runs after a successful attempt
    // (the upload cycle starts); EXITWITH ends the program with the status it is given.
    ConnectionManager(RunContext& context, std::function<void()> onConnected,
                      std::function<void(int)> exitWith);

    // Starts the attempts from the first one, 3 s from now (a failed transfer).
    void startAttempts();
    // Starts the attempts with the first one as soon as the event loop is free, the next
    // 3 s after it (start-up).
    void startAttemptsNow();
    // One connect attempt: resolves the server, logs in, enters the remote folder (created
    // one level at a time where missing; a folder that cannot be entered fails the attempt,
    // so no file goes anywhere else). Runs the event loop while it waits for the network
    // (bounded by the resolver's and the connection's timeouts; a stop order ends it). Does
    // nothing inside another network wait, or within 60 s of a refused login (the state
    // line counts those down). A bad setting is logged once under "OpenConnection" and
    // named on the state line. Trapped: logged under "Timer4".
    void attempt();
    // One second of the countdown after the last attempt failed; at 300 s the program exits
    // with status 75. Trapped: logged under "Timer2".
    void countdownTick();
    // The idle check, every 60 s while connected: while no upload runs, the session is
    // checked (NOOP, one reopen); a session that is gone is reported ("FTP_OpenConnection"
    // "False", the state and status lines) and the attempts start. May block for the reply
    // and connect timeouts, running the event loop (a stop order ends it); skipped inside
    // another network wait. Trapped: logged under "IdleCheck".
    void checkIdle();
    // Stops the timers (the shutdown).
    void stop();

    // Numbers the next attempt (1 to 11).
    int16_t nextAttempt() const { return nextAttempt_; }
    // The whole second of the injected clock when the attempts were given up.
    clk::TimePoint gaveUpAt() const { return gaveUpAt_; }
    // When the server last refused the login (injected clock); empty once an attempt
    // ended otherwise.
    std::optional<clk::TimePoint> loginRefusedAt() const { return loginRefusedAt_; }
    // The timers that drive attempt() (3 s) and countdownTick() (1 s).
    QTimer& attemptTimer() { return attemptTimer_; }
    QTimer& countdownTimer() { return countdownTimer_; }
    QTimer& idleTimer() { return idleTimer_; }

  private:
    // What is wrong with the server, user or port setting ("" when nothing); PORT is set
    // when nothing is.
    std::string checkSettings(uint16_t& port);
    void runAttempt();
    // The state line while a refused login waits; true while it still waits.
    bool waitAfterRefusal();
    // Opens the session to the resolved address on PORT; false with the client's error text.
    bool openSession(uint16_t port);
    // Enters DIR on the open session, creating it where missing; else closes the session,
    // leaving the reason in the client's error text.
    bool enterFolder(const std::string& dir);

    RunContext& context_;
    std::function<void()> onConnected_;
    std::function<void(int)> exitWith_;
    QTimer attemptTimer_, countdownTimer_, idleTimer_;
    int16_t nextAttempt_ = 1;
    uint16_t port_ = 21;  // of the last attempt
    clk::TimePoint gaveUpAt_{};
    std::optional<clk::TimePoint> loginRefusedAt_;
    std::string loggedProblem_;  // the bad setting logged last, so that it is logged once
    bool attempting_ = false;
};
