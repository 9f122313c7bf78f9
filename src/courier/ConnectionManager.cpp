#include "courier/ConnectionManager.h"

#include <chrono>
#include <limits>

#include "courier/Network.h"
#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "ftp/TlsSettings.h"
#include "store/FtpConfig.h"
#include "store/Log.h"

namespace {

constexpr int16_t kAttemptLimit = 11;
constexpr int kAttemptIntervalMs = 3000;
constexpr int32_t kCountdownSeconds = 300;
// Exit status after the countdown: a temporary failure, so the session's service manager
// starts the program again (what the countdown text promises the operator).
constexpr int kExitRestart = 75;
// Servers close idle sessions after 5 to 15 minutes; a minute keeps the status honest.
constexpr int kIdleCheckMs = 60000;
// After a refused login: long enough that a server's filter does not take the attempts for
// someone guessing passwords.
constexpr auto kRefusedLoginWait = std::chrono::seconds(60);

clk::TimePoint WholeSecond(clk::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Whole seconds from FROM to TO, negative when the clock was set back, clamped to 32 bits.
int32_t SecondsBetween(clk::TimePoint from, clk::TimePoint to) {
    const auto n = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(n < lo ? lo : (n > hi ? hi : n));
}

}  // namespace

ConnectionManager::ConnectionManager(RunContext& context, std::function<void()> onConnected,
                                     std::function<void(int)> exitWith)
    : context_(context), onConnected_(std::move(onConnected)), exitWith_(std::move(exitWith)) {
    attemptTimer_.setInterval(kAttemptIntervalMs);
    countdownTimer_.setInterval(1000);
    idleTimer_.setInterval(kIdleCheckMs);
    QObject::connect(&idleTimer_, &QTimer::timeout, &idleTimer_, [this] { checkIdle(); });
    QObject::connect(&attemptTimer_, &QTimer::timeout, &attemptTimer_, [this] { attempt(); });
    QObject::connect(&countdownTimer_, &QTimer::timeout, &countdownTimer_,
                     [this] { countdownTick(); });
}

void ConnectionManager::startAttempts() {
    idleTimer_.stop();
    attemptTimer_.start();
}

void ConnectionManager::startAttemptsNow() {
    attemptTimer_.start();
    QTimer::singleShot(0, &attemptTimer_, [this] {
        if (!attemptTimer_.isActive()) return;  // stopped meanwhile (the shutdown)
        attemptTimer_.start();                  // the next one a whole interval later
        attempt();
    });
}

void ConnectionManager::stop() {
    attemptTimer_.stop();
    countdownTimer_.stop();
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
            state.connected = false;
            context_.settings.reportConnection(false);
            context_.status.setStateLine(context_.text(430));
            context_.status.setStatusLineAndTip(
                QString::fromStdString(context_.session->GetLastErrorMessage()));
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
    // The attempt goes to the resolved address; the certificate must name the server.
    session.SetTlsSettings({mode, settings.tlsCaFile(), settings.tlsPin(), state.serverName});
    port_ = port == 0 ? 21 : port;
    const bool opened =
        session.OpenConnection(state.serverAddress, state.user, state.password, port);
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

bool ConnectionManager::waitAfterRefusal() {
    if (!loginRefusedAt_) return false;
    const int32_t left = SecondsBetween(clk::Now(), *loginRefusedAt_ + kRefusedLoginWait);
    if (left <= 0) return false;
    context_.status.setStateLine(context_.text(453).arg(left));
    return true;
}

void ConnectionManager::attempt() {
    const RunState& state = context_.state;
    // The attempt's own waits run the event loop, where this timer comes due again; an
    // upload's waits hold the session.
    if (attempting_ || state.networkWaits > 0 || state.ending()) return;
    attempting_ = true;
    RunTrapped([this] { runAttempt(); }, [] { return "Timer4"; });
    attempting_ = false;
}

void ConnectionManager::runAttempt() {
    RunState& state = context_.state;
    StatusReport& status = context_.status;
    if (waitAfterRefusal()) return;
    uint16_t port = 0;
    const std::string problem = checkSettings(port);
    bool opened = false;
    if (problem.empty()) {
        state.serverAddress = ResolveHostAddress(state.serverName, context_.networkWait);
        const std::string dir = context_.settings.remoteDir();
        opened = !state.ending() && openSession(port) && !state.ending() &&
                 enterFolder(dir.empty() ? std::string("/") : dir);
    } else {
        context_.session->CloseConnection();
    }
    // A stop order ended the attempt: the shutdown follows, nothing is reported.
    if (state.ending()) return;
    const bool refused = problem.empty() && !opened && context_.session->LoginRefused();
    loginRefusedAt_.reset();
    if (refused) loginRefusedAt_ = clk::Now();
    if (problem.empty()) loggedProblem_.clear();
    if (opened) {
        status.setStateLine(context_.text(state.paused ? 441 : 427));
        status.setLink(LinkState::Connected);
        context_.activity.write("Connected to " + state.serverName + ":" + std::to_string(port_) +
                                " as " + state.user);
        context_.settings.reportConnection(true);
        state.connected = true;
        attemptTimer_.stop();
        nextAttempt_ = 1;
        idleTimer_.start();
        onConnected_();
        status.setStatusLineAndTip(QString());
        return;
    }
    if (!problem.empty() && problem != loggedProblem_) {
        WriteLog(problem + "OpenConnection");
        loggedProblem_ = problem;
    }
    const std::string error = problem.empty() ? context_.session->GetLastErrorMessage() : problem;
    context_.showFailure(error);
    context_.activity.write("Connect attempt " + std::to_string(nextAttempt_) + " of " +
                            std::to_string(kAttemptLimit) +
                            " failed: " + (error.empty() ? std::string("no reason given") : error));
    status.setLink(LinkState::Failing);
    state.connected = false;
    if (refused) {
        context_.settings.reportLoginRefused();
    } else {
        context_.settings.reportConnection(false);
    }
    // A refused certificate is no network trouble: the state line says why.
    const ftp::TlsOutcome& tls = context_.session->TlsOutcome();
    const bool tlsRejected = problem.empty() && tls.acceptance == ftp::TlsAcceptance::Rejected;
    const QString why =
        tlsRejected ? QStringLiteral(" TLS: ") + QString::fromStdString(tls.failure) : QString();
    if (tlsRejected) {
        const std::string line = "TLS: " + state.serverName + " refused: " + tls.failure;
        WriteLog(line);
        context_.activity.write(line);
    }
    if (nextAttempt_ < kAttemptLimit) {
        ++nextAttempt_;
        if (refused) {
            waitAfterRefusal();
        } else if (!problem.empty()) {
            status.setStateLine(context_.text(454) + QString::fromStdString(problem));
        } else {
            status.setStateLine(context_.text(432).arg(nextAttempt_).arg(kAttemptLimit) + why);
        }
        return;
    }
    attemptTimer_.stop();
    nextAttempt_ = 1;
    status.setStateLine(context_.text(428));
    context_.activity.write("Gave up connecting after " + std::to_string(kAttemptLimit) +
                            " attempts; restarting in " + std::to_string(kCountdownSeconds) + " s");
    gaveUpAt_ = WholeSecond(clk::Now());
    countdownTimer_.start();
}

void ConnectionManager::countdownTick() {
    RunTrapped(
        [&] {
            const int32_t n = SecondsBetween(gaveUpAt_, WholeSecond(clk::Now()));
            if (n >= kCountdownSeconds) {
                countdownTimer_.stop();
                context_.activity.write("Restarting: the server stayed unreachable");
                exitWith_(kExitRestart);
                return;
            }
            // 64-bit so that a clock set back by decades cannot overflow the text.
            context_.status.setStateLine(context_.text(435).arg(int64_t{kCountdownSeconds} - n));
        },
        [] { return "Timer2"; });
}
