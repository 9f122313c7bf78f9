#pragma once
// The connection manager: connect attempts for as long as the server stays away (the first
// at start-up at once), each failure waiting longer for the next one: 3 s, doubling to at
// most 60 s. After the server refused the login the next attempt waits at least 60 s (a
// server's intrusion filter bans an address that keeps failing logins); a setting that
// cannot work (port, server or user name) fails the attempt before any connection. Every
// eleventh failure in a row starts the run over inside the process: the settings a start
// reads are read again, so a corrected server or login is used from the next attempt on.
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "TimerView.h"
#include "base/Clock.h"
#include "courier/Status.h"
#include "transfer/Session.h"

namespace store {
struct FtpAttemptSettings;
}  // namespace store

namespace courier {

struct RunContext;

class ConnectionManager {
  public:
    // CONTEXT is the run's, owned by Courier. ONCONNECTED runs after a successful attempt
    // (the upload cycle starts). STARTOVER reads again what a start reads (the login, the
    // language, "AUTOFT") and says whether the attempts go on ("AUTOFT" still "Y").
    // UPLOADING tells whether an upload tick runs (the idle check then leaves the session).
    ConnectionManager(RunContext& context, std::function<void()> onConnected,
                      std::function<bool()> startOver, std::function<bool()> uploading);

    // Logged in and in the remote folder: the upload cycle runs only while this is true.
    // True from start-up's first attempt on until that attempt's outcome.
    bool connected() const { return connected_; }
    // The attempts are under way: the attempt timer ticks.
    bool reconnecting() const { return attemptTimer_.isActive(); }

    // Starts the attempts from the first one, 3 s from now.
    void startAttempts();
    // The session is gone (a failed transfer): reported as not connected
    // ("FTP_OpenConnection" "False"), and the attempts start from the first one, 3 s from now.
    void sessionLost();
    // Starts the attempts with the first one as soon as the event loop is free (start-up).
    void startAttemptsNow();
    // The attempt timer's tick (every second while attempting). Before the next attempt is
    // due (nextAttemptAt(), on the injected clock) it only counts the wait down on the state
    // line. Then one connect attempt: connects to the server (every address its name has,
    // IPv4 first), logs in, enters the remote folder (created one level at a time where
    // missing; a folder that cannot be entered fails the attempt, so no file goes anywhere
    // else). Runs the event loop while it waits for the network (bounded by the resolver's
    // and the connection's timeouts; a stop order ends it). Does nothing inside another
    // network wait. A bad setting is logged once under "OpenConnection" and named on the
    // state line. Trapped: logged under "Timer4"; the next attempt then waits as after a
    // failed one.
    void attempt();
    // The operator's "Connect now" / "Retry now": the next attempt (the first one, when
    // none are under way) runs as soon as the event loop is free; nothing while connected.
    void attemptNow();
    // The idle check, every 10 s while connected: while no upload runs, the session is
    // checked (NOOP, one reopen); a session that is gone is logged as lost and reported
    // ("FTP_OpenConnection" "False", the state and status lines) and the attempts start.
    // May block for the reply and connect timeouts, running the event loop (a stop order
    // ends it); skipped inside another network wait. Trapped: logged under "IdleCheck".
    void checkIdle();
    // Stops the timers (the shutdown).
    void stop();

    // The port of the last attempt (the extra sessions use the same).
    uint16_t port() const { return port_; }
    // Numbers the next attempt since the connection was last up (1 while connected).
    int32_t nextAttempt() const { return nextAttempt_; }
    // When the next attempt is due on the injected clock; empty: at the next tick.
    std::optional<clk::TimePoint> nextAttemptAt() const { return nextAttemptAt_; }
    // When the server last refused the login (injected clock); empty once an attempt
    // ended otherwise.
    std::optional<clk::TimePoint> loginRefusedAt() const { return loginRefusedAt_; }
    // The server line's parts: HOST:PORT, user and folder read from the store, and after an
    // attempt its TLS or host key state: "TLS 1.3, verified", "TLS 1.3, pinned", "plain",
    // "TLS refused: WHY", "SFTP, host key pinned", "SFTP, host key new: pinned now" or
    // "SFTP, host key refused: WHY".
    ServerLine serverLine() const;

    // The timers that drive attempt() (1 s) and checkIdle() (10 s).
    TimerView attemptTicks() const { return TimerView::Of(attemptTimer_); }
    TimerView idleChecks() const { return TimerView::Of(idleTimer_); }
    // Tests reach a case without the events that lead there: the connection is taken as
    // lost and the attempts as under way, the next one as scheduled.
    void dropConnectionForTesting();

  private:
    // Why the state line waits: what the countdown line says.
    enum class Waiting { Network, LoginRefused, BadSetting };

    // How the server line shows the last open's TRUST ("TLS 1.3, verified", "SFTP, host key
    // pinned"); empty when the attempt never got that far.
    QString securityText(const transfer::Trust& trust) const;
    // What is wrong with the server, user or port setting of SETTINGS ("" when nothing);
    // PORT is set when nothing is.
    std::string checkSettings(const store::FtpAttemptSettings& settings, uint16_t& port);
    void runAttempt();
    // True while the next attempt is not due; the state line then counts down.
    bool waitForNextAttempt();
    // The next attempt DELAY from now.
    void scheduleNext(std::chrono::seconds delay);
    // The state line while the next attempt is LEFT seconds away.
    void showWait(int64_t left);
    // Reads the settings again at every eleventh failure in a row; false when the attempts
    // end there ("AUTOFT" no longer "Y").
    bool startOverWhenDue();
    // Opens the session to the server on PORT with the TLS of SETTINGS; false with the
    // client's error text.
    bool openSession(const store::FtpAttemptSettings& settings, uint16_t port);
    // Enters DIR on the open session, creating it where missing; else closes the session,
    // leaving the reason in the client's error text.
    bool enterFolder(const std::string& dir);
    void onConnected();
    // Everything a failed attempt reports and schedules; PROBLEM: the bad setting, if any.
    void onFailed(const std::string& problem, bool refused);

    RunContext& context_;
    std::function<void()> onConnected_;
    std::function<bool()> startOver_;
    std::function<bool()> uploading_;
    QTimer attemptTimer_, idleTimer_;
    bool connected_ = false;
    // How the last connect attempt used TLS, for the server line ("TLS 1.3, verified");
    // empty before the first attempt and after one that never reached the server.
    QString tlsState_;
    int32_t nextAttempt_ = 1;
    uint16_t port_ = 21;  // of the last attempt
    std::optional<clk::TimePoint> nextAttemptAt_;
    std::chrono::seconds wait_{0};  // from the last failure to nextAttemptAt_
    Waiting waiting_ = Waiting::Network;
    QString waitDetail_;  // after the countdown line: why TLS refused, or the bad setting
    std::optional<clk::TimePoint> loginRefusedAt_;
    std::string loggedProblem_;  // the bad setting logged last, so that it is logged once
    bool attempting_ = false;
};

}  // namespace courier
