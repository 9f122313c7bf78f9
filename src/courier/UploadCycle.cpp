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
    tickTimer_.setInterval(1000);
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
        if (!context_.state.ending()) retryTimer_.start();
    }
}

void UploadCycle::retryAfterTrap() {
    // A tick already armed or running, or a failed transfer that handed over to the
    // connection manager, needs no second start.
    const RunState& state = context_.state;
    if (state.ending() || state.uploading || connection_.attemptTimer().isActive()) return;
    tickTimer_.start();
}

void UploadCycle::runTick(std::string& localPath, std::string& remoteName) {
    RunState& state = context_.state;
    tickTimer_.stop();
    if (!state.connected || state.uploading) return;
    if (state.networkWaits > 0) {
        // Inside a connection attempt's wait: the session is not ours to use yet.
        tickTimer_.start();
        return;
    }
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
        tickTimer_.start();
        state.uploading = false;
        return;
    }
    clk::TimePoint started;
    const bool sent = transfer(localPath, remoteName, started);
    // The companion's exit order may have run the shutdown inside the transfer: the
    // session, the queue and the display are gone, and the pair stays in its keys.
    if (state.ending()) return;
    if (sent) {
        recordSuccess(started);
        state.uploading = false;
        tickTimer_.start();
        context_.settings.releaseNamedPair(localPath, remoteName);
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
        tickTimer_.start();
        state.uploading = false;
        return;
    }
    localPath = head.localPath;
    remoteName = head.remoteName;
    // The rows stay only for a failed pair that the keys no longer hold for its retry.
    bool keepRows = false;
    if (LocalFileExists(localPath)) {
        // The queued pair becomes the named pair, so a failed transfer is retried from the
        // keys after the reconnect.
        context_.settings.setNamedPair(localPath, remoteName);
        clk::TimePoint started;
        const bool sent = transfer(localPath, remoteName, started);
        if (state.ending()) return;
        if (sent) {
            recordSuccess(started);
            tickTimer_.start();
            context_.settings.releaseNamedPair(localPath, remoteName);
            state.uploading = false;
        } else {
            keepRows = recordFailure(false, localPath, remoteName) == Retry::NotHeld;
        }
        context_.settings.setFileName({});
        context_.status.showProgress(false);
    } else {
        tickTimer_.start();
    }
    // Every row of this path goes, including rows the import appended during the transfer.
    if (!keepRows) context_.openQueue().removeLocalPath(localPath);
    state.uploading = false;
}

bool UploadCycle::transfer(const std::string& localPath, const std::string& remoteName,
                           clk::TimePoint& started) {
    StatusReport& status = context_.status;
    status.setStatusLine(context_.text(431));
    status.showProgress(true);
    status.setProgress(1);
    context_.yield();
    if (context_.state.ending()) return false;
    started = clk::Now();
    context_.settings.setFileName(localPath);
    return context_.session->FTPUploadFile(FileSystemPath(localPath), remoteName);
}

void UploadCycle::recordSuccess(clk::TimePoint started) {
    RunState& state = context_.state;
    state.uploadTotal += 1;
    const clk::TimePoint now = clk::Now();
    const QString line = context_.text(433) + QString::fromStdString(clk::FormatDateTime(now)) +
                         QStringLiteral(" ") + context_.text(434) + FormatTotal(state.uploadTotal);
    context_.status.setLastTransfer(line);
    context_.settings.setMemo(line.toStdString());
    context_.settings.setTotalText(PlainDecimal(state.uploadTotal));
    const double elapsed = std::chrono::duration<double>(now - started).count();
    context_.status.setStatusLine(QStringLiteral("Upload complete in ") + FormatSeconds(elapsed) +
                                  QStringLiteral(" seconds."));
}

UploadCycle::Retry UploadCycle::recordFailure(bool namedPair, const std::string& localPath,
                                              const std::string& remoteName) {
    RunState& state = context_.state;
    const bool held = context_.settings.namedPairHolds(localPath, remoteName);
    Retry retry = held ? Retry::FromKeys : Retry::NotHeld;
    if (++state.uploadFailures >= kFailuresBeforeGivingUp) {
        // A pair the companion named meanwhile has not failed: only this one is given up.
        if (held) context_.settings.setNamedPair({}, {});
        state.uploadFailures = 0;
        retry = Retry::GivenUp;
    }
    tickTimer_.stop();
    connection_.startAttempts();
    state.uploading = false;
    state.connected = false;
    context_.settings.reportConnection(false);
    if (namedPair) context_.status.setStateLine(context_.text(430));
    context_.status.setStatusLineAndTip(
        QString::fromStdString(context_.session->GetLastErrorMessage()));
    return retry;
}
