#include "courier/UploadCycle.h"

#include <QLocale>
#include <charconv>
#include <chrono>

#include "courier/ConnectionManager.h"
#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "store/Files.h"
#include "store/Text.h"

namespace {

constexpr int16_t kFailuresBeforeGivingUp = 3;
// Long enough that a lasting fault logs two lines a minute, not one a second.
constexpr int kRetryAfterTrapMs = 30000;
// How often an idle cycle looks for work that arrived without a request.
constexpr int kIdleTickMs = 1000;

// Paths are held as UTF-8 text (the store, the queue); the file system names files in the
// locale's character set, as the companion wrote them into the billing file.
std::string FileSystemPath(const std::string& path) { return ToLocaleText(path); }

// The file the transfer will open: the upload trims surrounding spaces, and Linux keeps
// trailing spaces in names, so testing the untrimmed text would drop a billing line with a
// space before its comma unsent.
bool LocalFileExists(const std::string& path) {
    return IsRegularFile(FileSystemPath(TrimSpaces(path)));
}

// "0000": at least four digits, more when larger.
QString FormatTotal(double total) {
    const QString digits = QString::number(total < 0 ? -total : total, 'f', 0);
    return (total < 0 ? QStringLiteral("-") : QString()) + digits.rightJustified(4, u'0');
}

// Plain decimal: no grouping, no leading zeros, no decimal point for a whole number.
std::string PlainDecimal(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// "###,##0.00" with the separators of the user's locale; the C locale still groups.
QString FormatSeconds(double seconds) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(seconds, 'f', 2);
}

}  // namespace

UploadCycle::UploadCycle(RunContext& context, ConnectionManager& connection)
    : context_(context), connection_(connection) {
    tickTimer_.setInterval(kIdleTickMs);
    QObject::connect(&tickTimer_, &QTimer::timeout, &tickTimer_, [this] { tick(); });
    retryTimer_.setSingleShot(true);
    retryTimer_.setInterval(kRetryAfterTrapMs);
    QObject::connect(&retryTimer_, &QTimer::timeout, &retryTimer_, [this] { retryAfterTrap(); });
}

void UploadCycle::disarm() {
    tickTimer_.stop();
    retryTimer_.stop();
}

void UploadCycle::tick() {
    std::string localPath, remoteName;
    const bool ok = RunTrapped(
        [&] { runTick(localPath, remoteName); },
        [&] { return "Timer5--strOldData = " + localPath + "---strNewData=" + remoteName; });
    if (!ok) {
        tickTimer_.stop();
        context_.state.uploading = false;
        if (!context_.state.stopped) retryTimer_.start();
    }
}

void UploadCycle::retryAfterTrap() {
    // A tick already armed or running, or a failed transfer that handed over to the
    // connection manager, needs no second start.
    const RunState& state = context_.state;
    if (state.stopped || state.uploading || connection_.attemptTimer().isActive()) return;
    armIdle();
}

void UploadCycle::armIdle() { tickTimer_.start(kIdleTickMs); }

void UploadCycle::armNext() {
    QueueRow head;
    const bool waiting =
        !TrimSpaces(context_.settings.namedLocalPath()).empty() || context_.openQueue().head(head);
    tickTimer_.start(waiting ? 0 : kIdleTickMs);
}

void UploadCycle::runTick(std::string& localPath, std::string& remoteName) {
    RunState& state = context_.state;
    tickTimer_.stop();
    // Paused: the session stays open and resuming arms the tick again.
    if (!state.connected || state.uploading || state.paused) return;
    state.uploading = true;
    localPath = context_.settings.namedLocalPath();
    remoteName = context_.settings.namedRemoteName();
    if (!TrimSpaces(localPath).empty()) {
        sendNamedPair(localPath, remoteName);
    } else {
        sendQueueHead(localPath, remoteName);
    }
}

void UploadCycle::sendNamedPair(const std::string& localPath, const std::string& remoteName) {
    RunState& state = context_.state;
    if (!LocalFileExists(localPath)) {
        context_.settings.setNamedPair({}, {});
        armNext();
        state.uploading = false;
        return;
    }
    clk::TimePoint started;
    const bool sent = transfer(localPath, remoteName, started);
    // The companion's exit order may have run the shutdown inside the transfer: the
    // session, the queue and the display are gone, and the pair stays in its keys.
    if (state.stopped) return;
    if (sent) {
        recordSuccess(started, localPath, remoteName);
        state.uploading = false;
        context_.settings.releaseNamedPair(localPath, remoteName);
        armNext();
    } else {
        recordFailure(true, localPath, remoteName);
    }
    context_.settings.setFileName({});
    context_.status.showProgress(false);
}

void UploadCycle::sendQueueHead(std::string& localPath, std::string& remoteName) {
    RunState& state = context_.state;
    QueueRow head;
    if (!context_.openQueue().head(head)) {
        armIdle();
        state.uploading = false;
        return;
    }
    localPath = head.localPath;
    remoteName = head.remoteName;
    // The rows stay only for a failed pair that the keys no longer hold for its retry.
    bool keepRows = false;
    bool next = true;  // a failed transfer hands over to the connection manager instead
    if (LocalFileExists(localPath)) {
        // The queued pair becomes the named pair, so a failed transfer is retried from the
        // keys after the reconnect.
        context_.settings.setNamedPair(localPath, remoteName);
        clk::TimePoint started;
        const bool sent = transfer(localPath, remoteName, started);
        if (state.stopped) return;
        if (sent) {
            recordSuccess(started, localPath, remoteName);
            context_.settings.releaseNamedPair(localPath, remoteName);
            state.uploading = false;
        } else {
            keepRows = recordFailure(false, localPath, remoteName) == Retry::NotHeld;
            next = false;
        }
        context_.settings.setFileName({});
        context_.status.showProgress(false);
    }
    // Every row of this path goes, including rows the import appended during the transfer.
    if (!keepRows) context_.openQueue().removeLocalPath(localPath);
    state.uploading = false;
    context_.showQueue();
    if (next) armNext();
}

bool UploadCycle::transfer(const std::string& localPath, const std::string& remoteName,
                           clk::TimePoint& started) {
    StatusReport& status = context_.status;
    const long long size = FileSize(FileSystemPath(TrimSpaces(localPath)));
    const QString name = QString::fromStdString(TrimSpaces(remoteName));
    status.setTransfer({name, 0, size < 0 ? 0 : size, 0});
    status.setStatusLine(context_.text(440).arg(name, SizeText(size < 0 ? 0 : size)));
    status.setLink(LinkState::Sending);
    status.showProgress(true);
    status.setProgress(1);
    context_.yield();
    if (context_.state.stopped) return false;
    started = clk::Now();
    context_.state.transferStarted = std::chrono::steady_clock::now();
    context_.state.transferTextAt = {};  // the first progress event shows its line at once
    context_.state.transferChunksToClock = 0;
    context_.settings.setFileName(localPath);
    return context_.session->FTPUploadFile(FileSystemPath(localPath), remoteName);
}

void UploadCycle::recordSuccess(clk::TimePoint started, const std::string& localPath,
                                const std::string& remoteName) {
    RunState& state = context_.state;
    state.uploadTotal += 1;
    const clk::TimePoint now = clk::Now();
    const QString line = context_.text(433) + QString::fromStdString(clk::FormatDateTime(now)) +
                         QStringLiteral(" ") + context_.text(434) + FormatTotal(state.uploadTotal);
    context_.status.setLastTransfer(line);
    context_.settings.setMemo(line.toStdString());
    context_.settings.setTotalText(PlainDecimal(state.uploadTotal));
    const double elapsed = std::chrono::duration<double>(now - started).count();
    context_.status.setStatusLine(context_.text(436).arg(FormatSeconds(elapsed)));
    context_.status.setLink(LinkState::Connected);
    const int64_t bytes = context_.status.current().transfer.totalBytes;
    context_.status.setTransfer({});
    context_.activity.write("Sent " + TrimSpaces(localPath) + " as " + TrimSpaces(remoteName) +
                            " (" + std::to_string(bytes) + " bytes) in " +
                            FormatSeconds(elapsed).toStdString() + " s");
}

UploadCycle::Retry UploadCycle::recordFailure(bool namedPair, const std::string& localPath,
                                              const std::string& remoteName) {
    RunState& state = context_.state;
    const bool held = context_.settings.namedPairHolds(localPath, remoteName);
    Retry retry = held ? Retry::FromKeys : Retry::NotHeld;
    const std::string error = context_.session->GetLastErrorMessage();
    const std::string pair = TrimSpaces(localPath) + " as " + TrimSpaces(remoteName);
    context_.activity.write("Upload of " + pair +
                            " failed: " + (error.empty() ? std::string("no reason given") : error));
    context_.status.setTransfer({});
    if (++state.uploadFailures >= kFailuresBeforeGivingUp) {
        // A pair the companion named meanwhile has not failed: only this one is given up.
        if (held) context_.settings.setNamedPair({}, {});
        state.uploadFailures = 0;
        retry = Retry::GivenUp;
        context_.activity.write("Gave up " + pair + " after " +
                                std::to_string(kFailuresBeforeGivingUp) + " failed transfers");
    }
    tickTimer_.stop();
    connection_.startAttempts();
    state.uploading = false;
    state.connected = false;
    context_.settings.reportConnection(false);
    if (namedPair) context_.status.setStateLine(context_.text(430));
    context_.status.setLink(LinkState::Failing);
    context_.showFailure(error);
    return retry;
}
