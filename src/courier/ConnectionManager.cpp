#include "courier/ConnectionManager.h"

#include <algorithm>
#include <chrono>

#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "ftp/TlsSettings.h"
#include "store/FtpConfig.h"
#include "store/Log.h"

namespace {

// Every eleventh failed attempt in a row starts the run over (the settings read again).
constexpr int32_t kAttemptsPerStart = 11;
// The first retry comes this soon; each failure doubles the wait up to kLongestWait, so a
// long outage costs a connect a minute and the server's return is seen within one.
constexpr auto kFirstWait = std::chrono::seconds(3);
constexpr auto kLongestWait = std::chrono::seconds(60);
// The attempt timer's tick: the countdown on the state line, and the next attempt within
// a second of it being due.
constexpr int kTickMs = 1000;
// Servers close idle sessions after 5 to 15 minutes; a minute keeps the status honest.
constexpr int kIdleCheckMs = 60000;
// After a refused login: long enough that a server's filter does not take the attempts for
// someone guessing passwords.
constexpr auto kRefusedLoginWait = std::chrono::seconds(60);

// The wait after the FAILED-th failed attempt in a row.
std::chrono::seconds WaitAfter(int32_t failed) {
    auto wait = kFirstWait;
    for (int32_t i = 1; i < failed && wait < kLongestWait; ++i) wait *= 2;
    return std::min(wait, kLongestWait);
}

// Whole seconds from FROM until TO, rounded up (a wait of 0.4 s still shows as 1 s).
int64_t SecondsUntil(clk::TimePoint from, clk::TimePoint to) {
    return std::chrono::ceil<std::chrono::seconds>(to - from).count();
}

}  // namespace

ConnectionManager::ConnectionManager(RunContext& context, std::function<void()> onConnected,
                                     std::function<bool()> startOver)
    : context_(context), onConnected_(std::move(onConnected)), startOver_(std::move(startOver)) {
    attemptTimer_.setInterval(kTickMs);
    idleTimer_.setInterval(kIdleCheckMs);
    QObject::connect(&idleTimer_, &QTimer::timeout, &idleTimer_, [this] { checkIdle(); });
    QObject::connect(&attemptTimer_, &QTimer::timeout, &attemptTimer_, [this] { attempt(); });
}

void ConnectionManager::startAttempts() {
    idleTimer_.stop();
    nextAttempt_ = 1;
    scheduleNext(kFirstWait);
    attemptTimer_.start();
}

void ConnectionManager::startAttemptsNow() {
    nextAttemptAt_.reset();
    attemptTimer_.start();
    QTimer::singleShot(0, &attemptTimer_, [this] {
        if (attemptTimer_.isActive()) attempt();  // else stopped meanwhile (the shutdown)
    });
}

void ConnectionManager::stop() {
    attemptTimer_.stop();
    idleTimer_.stop();
}

void ConnectionManager::checkIdle() {
    RunTrapped(
        [&] {
            RunState& state = context_.state;
            // Inside another network wait the session is not free; a stop order ends it all.
            if (state.ending() || state.networkWaits > 0 || !state.connected || state.uploading) {
                return;
            }
            if (context_.session->CheckConnection() || state.ending()) return;
            const std::string error = context_.session->GetLastErrorMessage();
            context_.activity.write(
                "Connection to " + state.serverName + ":" + std::to_string(port_) +
                    " lost: " + (error.empty() ? std::string("no reason given") : error),
                Priority::Failure);
            state.connected = false;
            context_.settings.reportConnection(false);
            context_.status.setStateLine(context_.text(Str::Connecting));
            context_.status.setStatusLineAndTip(QString::fromStdString(error));
            startAttempts();
        },
        [] { return "IdleCheck"; });
}

std::string ConnectionManager::checkSettings(uint16_t& port) {
    const RunState& state = context_.state;
    // The port is read at every attempt, so the companion can correct it during the run.
    try {
        CheckServerName(state.serverName);
        CheckUserName(state.user);
        port = ParsePort(context_.settings.portText());
    } catch (const BadSetting& e) {
        return e.what();
    }
    return {};
}

bool ConnectionManager::openSession(uint16_t port) {
    RunState& state = context_.state;
    // TLS is read at every attempt, so that a pin or mode set meanwhile (by ctl) counts.
    CompanionState& settings = context_.settings;
    const ftp::TlsMode mode = ftp::ParseTlsMode(settings.tlsMode());
    cFTP& session = *context_.session;
    // As ftpcourier-ctl connects: the client tries every address of the name in turn, and
    // the certificate must name the server.
    session.SetTlsSettings({mode, settings.tlsCaFile(), settings.tlsPin(), state.serverName});
    port_ = port == 0 ? 21 : port;
    const bool opened = session.OpenConnection(state.serverName, state.user, state.password, port);
    const ftp::TlsOutcome& tls = session.TlsOutcome();
    state.tlsState = context_.tlsStateText(opened, tls);
    context_.status.setServerLine(context_.serverLine());
    if (tls.acceptance == ftp::TlsAcceptance::PinnedNow) {
        // Trust on first use: from now on only this certificate (or one that verifies).
        settings.setTlsPin(tls.fingerprint);
        const std::string line = "TLS: pinned the certificate of " + state.serverName +
                                 " on first use, SHA-256 " + ftp::ColonFingerprint(tls.fingerprint);
        WriteLog(line);
        context_.activity.write(line);
    }
    if (opened && tls.used && mode == ftp::TlsMode::Auto) {
        settings.setTlsModeRequire();
        WriteLog("TLS: " + state.serverName + " logged in over TLS; Mode set to Require");
    }
    return opened;
}

bool ConnectionManager::enterFolder(const std::string& dir) {
    if (context_.session->EnterFolder(dir)) return true;
    // Logged in elsewhere than asked: nothing may be sent from there. The error text stays
    // for the status line.
    context_.session->CloseConnection();
    return false;
}

void ConnectionManager::scheduleNext(std::chrono::seconds delay) {
    wait_ = delay;
    nextAttemptAt_ = clk::Now() + delay;
}

bool ConnectionManager::waitForNextAttempt() {
    if (!nextAttemptAt_) return false;
    const clk::TimePoint now = clk::Now();
    // A clock set back never makes the wait longer than it was when it began.
    if (*nextAttemptAt_ - now > wait_) nextAttemptAt_ = now + wait_;
    const int64_t left = SecondsUntil(now, *nextAttemptAt_);
    if (left <= 0) return false;
    // Before the first attempt after a loss the state line says what was lost.
    if (nextAttempt_ > 1) showWait(left);
    return true;
}

void ConnectionManager::showWait(int64_t left) {
    StatusReport& status = context_.status;
    switch (waiting_) {
        case Waiting::LoginRefused:
            status.setStateLine(context_.text(Str::LoginRefusedWait).arg(left));
            return;
        case Waiting::BadSetting:
            status.setStateLine(context_.text(Str::SettingNotUsable) + waitDetail_);
            return;
        case Waiting::Network:
            status.setStateLine(context_.text(Str::CannotReachWait).arg(nextAttempt_).arg(left) +
                                waitDetail_);
            return;
    }
}

bool ConnectionManager::startOverWhenDue() {
    const int32_t failed = nextAttempt_ - 1;
    if (failed == 0 || failed % kAttemptsPerStart != 0) return true;
    context_.activity.write("Starting over after " + std::to_string(failed) +
                            " failed attempts in a row: reading the settings again");
    if (startOver_()) return true;
    // "AUTOFT" was turned off meanwhile: as at a start, nothing is attempted.
    attemptTimer_.stop();
    nextAttemptAt_.reset();
    nextAttempt_ = 1;
    return false;
}

void ConnectionManager::attempt() {
    const RunState& state = context_.state;
    // The attempt's own waits run the event loop, where this timer comes due again; an
    // upload's waits hold the session.
    if (attempting_ || state.networkWaits > 0 || state.ending()) return;
    attempting_ = true;
    // A failure below the attempt (the store) waits like a failed attempt, not a tick.
    if (!RunTrapped([this] { runAttempt(); }, [] { return "Timer4"; })) {
        scheduleNext(WaitAfter(nextAttempt_));
    }
    attempting_ = false;
}

void ConnectionManager::runAttempt() {
    RunState& state = context_.state;
    if (waitForNextAttempt() || !startOverWhenDue()) return;
    uint16_t port = 0;
    const std::string problem = checkSettings(port);
    bool opened = false;
    if (problem.empty()) {
        if (nextAttempt_ > 1)
            context_.status.setStateLine(context_.text(Str::Reconnecting).arg(nextAttempt_));
        const std::string dir = context_.settings.remoteDir();
        opened = openSession(port) && !state.ending() &&
                 enterFolder(dir.empty() ? std::string("/") : dir);
    } else {
        context_.session->CloseConnection();
    }
    // A stop order ended the attempt: the shutdown follows, nothing is reported.
    if (state.ending()) return;
    if (problem.empty()) loggedProblem_.clear();
    if (opened) {
        onConnected();
        return;
    }
    onFailed(problem, problem.empty() && context_.session->LoginRefused());
}

void ConnectionManager::onConnected() {
    RunState& state = context_.state;
    StatusReport& status = context_.status;
    loginRefusedAt_.reset();
    status.setStateLine(context_.text(state.paused ? Str::UploadsPaused : Str::Connected));
    status.setLink(LinkState::Connected);
    context_.activity.write("Connected to " + state.serverName + ":" + std::to_string(port_) +
                            " as " + state.user);
    context_.settings.reportConnection(true);
    state.connected = true;
    attemptTimer_.stop();
    nextAttempt_ = 1;
    nextAttemptAt_.reset();
    idleTimer_.start();
    onConnected_();
    status.setStatusLineAndTip(QString());
}

void ConnectionManager::onFailed(const std::string& problem, bool refused) {
    RunState& state = context_.state;
    StatusReport& status = context_.status;
    loginRefusedAt_.reset();
    if (refused) loginRefusedAt_ = clk::Now();
    if (!problem.empty() && problem != loggedProblem_) {
        WriteLog(problem + "OpenConnection");
        loggedProblem_ = problem;
    }
    // A refused certificate is no network trouble: the state line says why.
    const ftp::TlsOutcome& tls = context_.session->TlsOutcome();
    const bool tlsRejected = problem.empty() && tls.acceptance == ftp::TlsAcceptance::Rejected;
    if (tlsRejected) {
        const std::string line = "TLS: " + state.serverName + " refused: " + tls.failure;
        WriteLog(line);
        context_.activity.write(line, Priority::Refusal);
    }
    const std::chrono::seconds delay =
        refused ? std::max(WaitAfter(nextAttempt_), kRefusedLoginWait) : WaitAfter(nextAttempt_);
    const std::string error = problem.empty() ? context_.session->GetLastErrorMessage() : problem;
    context_.showFailure(error);
    context_.activity.write("Connect attempt " + std::to_string(nextAttempt_) +
                                " failed (next attempt in " + std::to_string(delay.count()) +
                                " s): " + (error.empty() ? std::string("no reason given") : error),
                            refused ? Priority::Refusal : Priority::Failure);
    status.setLink(LinkState::Failing);
    state.connected = false;
    if (refused) {
        context_.settings.reportLoginRefused();
    } else {
        context_.settings.reportConnection(false);
    }
    waiting_ = refused           ? Waiting::LoginRefused
               : problem.empty() ? Waiting::Network
                                 : Waiting::BadSetting;
    waitDetail_ = !problem.empty() ? QString::fromStdString(problem)
                  : tlsRejected    ? QStringLiteral(" TLS: ") + QString::fromStdString(tls.failure)
                                   : QString();
    ++nextAttempt_;
    scheduleNext(delay);
    showWait(delay.count());
}
