#include "ConnectionManager.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "RunContext.h"
#include "Trap.h"
#include "store/FtpConfig.h"
#include "store/Log.h"

namespace courier {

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
// A NOOP this often while idle: a server that went away is noticed (and logged) within
// about 10 s, for one round trip of some 60 bytes each way every 10 s. Servers close idle
// sessions after 5 to 15 minutes, so it also keeps the session open.
constexpr int kIdleCheckMs = 10000;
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
                                     std::function<bool()> startOver,
                                     std::function<bool()> uploading)
    : context_(context),
      onConnected_(std::move(onConnected)),
      startOver_(std::move(startOver)),
      uploading_(std::move(uploading)) {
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

void ConnectionManager::sessionLost() {
    connected_ = false;
    context_.status.setPlainLink(QString());
    context_.settings.reportConnection(false);
    startAttempts();
}

void ConnectionManager::startAttemptsNow() {
    connected_ = true;  // until the first attempt's outcome
    nextAttemptAt_.reset();
    attemptTimer_.start();
    QTimer::singleShot(0, &attemptTimer_, [this] {
        if (attemptTimer_.isActive()) attempt();  // else stopped meanwhile (the shutdown)
    });
}

void ConnectionManager::attemptNow() {
    if (connected_ || context_.run.ending()) return;
    // The wait ends here; the attempt runs once the event loop is free.
    nextAttemptAt_.reset();
    if (!attemptTimer_.isActive()) nextAttempt_ = 1;
    attemptTimer_.start();
    QTimer::singleShot(0, &attemptTimer_, [this] {
        if (attemptTimer_.isActive()) attempt();
    });
}

void ConnectionManager::stop() {
    attemptTimer_.stop();
    idleTimer_.stop();
}

void ConnectionManager::dropConnectionForTesting() {
    connected_ = false;
    attemptTimer_.start();
}

void ConnectionManager::checkIdle() {
    RunTrapped(
        [&] {
            const RunState& run = context_.run;
            // Inside another network wait the session is not free; a stop order ends it all.
            if (run.ending() || run.networkWaits > 0 || !connected_ || uploading_()) return;
            if (context_.session->CheckConnection() || run.ending()) return;
            const std::string error = context_.session->GetLastErrorMessage();
            context_.activity.write(
                "Connection lost: " + run.serverName + ":" + std::to_string(port_) +
                    " while idle: " + (error.empty() ? std::string("no reason given") : error),
                store::Priority::Failure);
            sessionLost();
            context_.status.setStateLine(context_.text(Str::Connecting));
            context_.status.setStatusLineAndTip(QString::fromStdString(error));
        },
        [] { return "IdleCheck"; });
}

std::string ConnectionManager::checkSettings(const store::FtpAttemptSettings& settings,
                                             uint16_t& port) {
    const RunState& state = context_.run;
    try {
        port =
            store::CheckConnectSettings({state.serverName, state.user, state.password}, settings);
    } catch (const store::BadSetting& e) {
        return e.what();
    }
    return {};
}

bool ConnectionManager::openSession(const store::FtpAttemptSettings& settings, uint16_t port) {
    const RunState& state = context_.run;
    const store::Protocol protocol = store::ParseProtocol(settings.protocol);
    if (!context_.session || protocol != context_.sessionProtocol) context_.makeSession(protocol);
    transfer::Session& session = *context_.session;
    // The open path ftpcourier-ctl takes as well: every address of the name in turn, and
    // the certificate must name the server.
    port_ = port;
    const bool opened = session.OpenConnection(
        transfer::ConfigOf({state.serverName, state.user, state.password}, settings, port));
    const transfer::Trust& trust = session.TrustOutcome();
    tlsState_ = securityText(trust);
    context_.status.setServerLine(serverLine());
    const bool plain = opened && trust.state == transfer::Security::Plain;
    context_.status.setPlainLink(plain ? context_.text(Str::TlsPlain) : QString());
    if (plain) context_.activity.write(trust.plainWarning, store::Priority::Refusal);
    if (!opened) return false;
    // Trust on first use (a pin, a stricter mode), kept only now that the server took the
    // login: an impostor that refuses it must not become the pin. A change of trust: the
    // operator reads it in the activity log.
    for (const transfer::TrustChange& change : session.Learnt()) {
        transfer::KeepTrust(context_.settings.store(), change);
        store::WriteLog(change.line);
        context_.activity.write(change.line);
    }
    return true;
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
    const RunState& state = context_.run;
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
    const RunState& state = context_.run;
    if (waitForNextAttempt() || !startOverWhenDue()) return;
    // The port, the folder and TLS are read at every attempt, so that a value corrected
    // meanwhile (by the companion, or a pin or mode set by ctl) counts.
    const store::FtpAttemptSettings settings = context_.settings.attemptSettings();
    uint16_t port = 0;
    const std::string problem = checkSettings(settings, port);
    bool opened = false;
    if (problem.empty()) {
        if (nextAttempt_ > 1)
            context_.status.setStateLine(context_.text(Str::Reconnecting).arg(nextAttempt_));
        opened = openSession(settings, port) && !state.ending() && enterFolder(settings.remoteDir);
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
    const RunState& state = context_.run;
    StatusReport& status = context_.status;
    loginRefusedAt_.reset();
    context_.showConnectedIdle();
    context_.activity.write("Connected to " + state.serverName + ":" + std::to_string(port_) +
                            " as " + state.user);
    context_.settings.reportConnection(true);
    connected_ = true;
    attemptTimer_.stop();
    nextAttempt_ = 1;
    nextAttemptAt_.reset();
    idleTimer_.start();
    onConnected_();
    status.setStatusLineAndTip(QString());
}

void ConnectionManager::onFailed(const std::string& problem, bool refused) {
    const RunState& state = context_.run;
    StatusReport& status = context_.status;
    loginRefusedAt_.reset();
    if (refused) loginRefusedAt_ = clk::Now();
    if (!problem.empty() && problem != loggedProblem_) {
        store::WriteLog(problem + "OpenConnection");
        loggedProblem_ = problem;
    }
    // A refused certificate is no network trouble: the state line says why.
    const transfer::Trust& trust = context_.session->TrustOutcome();
    const bool tlsRejected = problem.empty() && trust.rejected;
    if (tlsRejected) {
        const std::string line =
            trust.scheme + ": " + state.serverName + " refused: " + trust.failure;
        store::WriteLog(line);
        context_.activity.write(line, store::Priority::Refusal);
    }
    const std::chrono::seconds delay =
        refused ? std::max(WaitAfter(nextAttempt_), kRefusedLoginWait) : WaitAfter(nextAttempt_);
    const std::string error = problem.empty() ? context_.session->GetLastErrorMessage() : problem;
    context_.showFailure(error);
    context_.activity.write("Connect attempt " + std::to_string(nextAttempt_) +
                                " failed (next attempt in " + std::to_string(delay.count()) +
                                " s): " + (error.empty() ? std::string("no reason given") : error),
                            refused ? store::Priority::Refusal : store::Priority::Failure);
    status.setLink(LinkState::Failing);
    status.setPlainLink(QString());
    connected_ = false;
    if (refused) {
        context_.settings.reportLoginRefused();
    } else {
        context_.settings.reportConnection(false);
    }
    waiting_ = refused           ? Waiting::LoginRefused
               : problem.empty() ? Waiting::Network
                                 : Waiting::BadSetting;
    waitDetail_ = !problem.empty() ? QString::fromStdString(problem)
                  : tlsRejected ? QString::fromStdString(" " + trust.scheme + ": " + trust.failure)
                                : QString();
    ++nextAttempt_;
    scheduleNext(delay);
    showWait(delay.count());
}

ServerLine ConnectionManager::serverLine() const {
    const RunState& run = context_.run;
    const store::FtpAttemptSettings attempt = context_.settings.attemptSettings();
    std::string port = attempt.port;
    try {
        port = std::to_string(
            store::ParsePort(port, store::DefaultPort(store::ParseProtocol(attempt.protocol))));
    } catch (const store::BadSetting&) {
        // Shown as configured: the attempt itself reports the bad value.
    }
    std::string host = run.serverName, user = run.user;
    if (host.empty() || user.empty()) {
        // Before the login is read into the run (automatic connecting off): the configured one.
        const store::FtpAccount account = context_.settings.account();
        if (host.empty()) host = account.server;
        if (user.empty()) user = account.user;
    }
    const std::string& folder = attempt.remoteDir;
    return {QString::fromStdString(host + ":" + port), QString::fromStdString(user),
            QString::fromStdString(
                transfer::FolderText(store::ParseProtocol(attempt.protocol), folder)),
            tlsState_};
}

QString ConnectionManager::securityText(const transfer::Trust& trust) const {
    const QString failure = QString::fromStdString(trust.failure);
    // "TLSv1.3" as people write it.
    QString version = QString::fromStdString(trust.version);
    if (version.startsWith(QLatin1String("TLSv"))) version.replace(0, 4, QStringLiteral("TLS "));
    switch (trust.state) {
        case transfer::Security::Unknown:
            break;
        case transfer::Security::Plain:
            return context_.text(Str::TlsPlain);
        case transfer::Security::TlsVerified:
            return context_.text(Str::TlsVerified).arg(version);
        case transfer::Security::TlsPinned:
            return context_.text(Str::TlsPinned).arg(version);
        case transfer::Security::TlsRefused:
            return context_.text(Str::TlsRefused).arg(failure);
        case transfer::Security::HostKeyPinned:
            return context_.text(Str::HostKeyPinned);
        case transfer::Security::HostKeyPinnedNow:
            return context_.text(Str::HostKeyPinnedNow);
        case transfer::Security::HostKeyRefused:
            return context_.text(Str::HostKeyRefused).arg(failure);
    }
    return {};
}

}  // namespace courier
