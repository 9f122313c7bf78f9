#include "courier/ConnectionManager.h"

#include <chrono>
#include <limits>

#include "courier/Network.h"
#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "store/FtpConfig.h"
#include "store/Log.h"

namespace {

constexpr int16_t kAttemptLimit = 11;
constexpr int kAttemptIntervalMs = 3000;
constexpr int32_t kCountdownSeconds = 300;
// Exit status after the countdown: a temporary failure, so the session's service manager
// starts the program again (what the countdown text promises the operator).
constexpr int kExitRestart = 75;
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
    QObject::connect(&attemptTimer_, &QTimer::timeout, &attemptTimer_, [this] { attempt(); });
    QObject::connect(&countdownTimer_, &QTimer::timeout, &countdownTimer_,
                     [this] { countdownTick(); });
}

void ConnectionManager::startAttempts() { attemptTimer_.start(); }

void ConnectionManager::stop() {
    attemptTimer_.stop();
    countdownTimer_.stop();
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

bool ConnectionManager::waitAfterRefusal() {
    if (!loginRefusedAt_) return false;
    const int32_t left = SecondsBetween(clk::Now(), *loginRefusedAt_ + kRefusedLoginWait);
    if (left <= 0) return false;
    context_.status.setStateLine(context_.text(436) + QString::number(left) + QStringLiteral(" S"));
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
        opened = !state.ending() && context_.session->OpenConnection(
                                        state.serverAddress, state.user, state.password, port);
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
        const std::string dir = context_.settings.remoteDir();
        // A folder the server refuses leaves the session where the login put it;
        // the upload cycle runs all the same.
        context_.session->SetFTPDirectory(dir.empty() ? std::string("/") : dir);
        status.setStateLine(QStringLiteral("FTP Server") + context_.text(427));
        context_.settings.reportConnection(true);
        state.connected = true;
        attemptTimer_.stop();
        nextAttempt_ = 1;
        onConnected_();
        status.setStatusLineAndTip(QString());
        return;
    }
    if (!problem.empty() && problem != loggedProblem_) {
        WriteLog(problem + "OpenConnection");
        loggedProblem_ = problem;
    }
    status.setStatusLineAndTip(QString::fromStdString(
        problem.empty() ? context_.session->GetLastErrorMessage() : problem));
    state.connected = false;
    if (refused) {
        context_.settings.reportLoginRefused();
    } else {
        context_.settings.reportConnection(false);
    }
    if (nextAttempt_ < kAttemptLimit) {
        if (refused) {
            waitAfterRefusal();
        } else if (!problem.empty()) {
            status.setStateLine(context_.text(437) + QString::fromStdString(problem));
        } else {
            status.setStateLine(context_.text(432) + QString::number(nextAttempt_) +
                                QStringLiteral(")..."));
        }
        ++nextAttempt_;
        return;
    }
    attemptTimer_.stop();
    nextAttempt_ = 1;
    status.setStateLine(QStringLiteral("FTP Server") + context_.text(428));
    gaveUpAt_ = WholeSecond(clk::Now());
    countdownTimer_.start();
}

void ConnectionManager::countdownTick() {
    RunTrapped(
        [&] {
            const int32_t n = SecondsBetween(gaveUpAt_, WholeSecond(clk::Now()));
            if (n >= kCountdownSeconds) {
                countdownTimer_.stop();
                exitWith_(kExitRestart);
                return;
            }
            // 64-bit so that a clock set back by decades cannot overflow the text.
            context_.status.setStateLine(context_.text(435) +
                                         QString::number(int64_t{kCountdownSeconds} - n) +
                                         QStringLiteral(" S"));
        },
        [] { return "Timer2"; });
}
