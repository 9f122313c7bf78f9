#include "courier/UploadCycle.h"

#include <sys/stat.h>

#include <QLocale>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

#include "courier/ConnectionManager.h"
#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "ftp/LocalReader.h"
#include "store/Files.h"
#include "store/Log.h"
#include "store/Text.h"

namespace {

// A refusal of the file itself (5xx to STOR or the rename) is final at the third; any
// other failure says nothing about the file, so only time gives it up: a server can be
// full or broken for hours and recover by itself.
constexpr int32_t kRefusalsBeforeGivingUp = 3;
constexpr auto kFailingBeforeGivingUp = std::chrono::hours(24);
// After its Nth failure a pair waits min(5 s * 2^(N-2), 10 min); after the first it only
// moves behind the other work.
constexpr auto kFirstRetryDelay = std::chrono::seconds(5);
constexpr auto kLongestRetryDelay = std::chrono::minutes(10);
// Long enough that a lasting fault logs two lines a minute, not one a second.
constexpr int kRetryAfterTrapMs = 30000;
// How often an idle cycle looks for work that arrived without a request.
constexpr int kIdleTickMs = 1000;

// Paths are held as UTF-8 text (the store, the queue); the file system names files in the
// locale's character set, as the companion wrote them into the billing file.
std::string FileSystemPath(const std::string& path) { return ToLocaleText(path); }

// The FTP client's last error about the upload of LOCALPATH (UTF-8), as UTF-8 text. The
// client names the file as the file system does, and a local failure's words (the system's
// error text) come in the locale's character set as well: a text that names the file is
// the local side's and is converted whole. Server replies and network errors pass as
// they are.
std::string UploadError(const cFTP& session, const std::string& localPath) {
    std::string message = session.GetLastErrorMessage();
    const std::string onDisk = FileSystemPath(TrimSpaces(localPath));
    if (onDisk.empty() || message.find(onDisk) == std::string::npos) return message;
    return FromLocaleText(message);
}

// The file the transfer will open: the upload trims surrounding spaces, and Linux keeps
// trailing spaces in names, so testing the untrimmed text would drop a billing line with a
// space before its comma unsent.
bool LocalFileExists(const std::string& path) {
    return IsRegularFile(FileSystemPath(TrimSpaces(path)));
}

// Why the file at PATH (UTF-8) cannot be sent, in the upload's own words, as UTF-8 text.
std::string LocalFileProblem(const std::string& path) {
    const std::string why = ftp::WhyNotSendable(FileSystemPath(TrimSpaces(path)));
    // Empty: it appeared a moment after the check; the next request sends it.
    return why.empty() ? "File not found: " + TrimSpaces(path) : FromLocaleText(why);
}

// Why PAIR can never be sent (it goes to FtpFailed at once), or nullptr.
const char* Unsendable(const QueueRow& pair) {
    const std::string_view controls("\r\n\0", 3);
    if (TrimSpaces(pair.remoteName).empty()) return "Remote name is empty";
    if (pair.remoteName.find_first_of(controls) != std::string::npos) {
        return "Remote name holds CR, LF or NUL";
    }
    if (pair.localPath.find('\0') != std::string::npos) return "Local path holds NUL";
    return nullptr;
}

// Size and modification time of the file the transfer would open; -1 when it has none.
struct FileStamp {
    int64_t size = -1, modifiedNs = -1;
};
FileStamp StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(FileSystemPath(TrimSpaces(path)).c_str(), &st) != 0) return {};
    return {st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::chrono::seconds RetryDelay(int32_t failures) {
    if (failures <= 1) return std::chrono::seconds(0);
    std::chrono::seconds delay = kFirstRetryDelay;
    for (int32_t n = 2; n < failures && delay < kLongestRetryDelay; ++n) delay *= 2;
    return std::min<std::chrono::seconds>(delay, kLongestRetryDelay);
}

// TEXT without the line ends a server reply leaves at its end.
std::string TrimLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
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
    : context_(context), connection_(connection), slot_(context) {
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
        if (!context_.state.ending()) retryTimer_.start();
    }
}

void UploadCycle::retryAfterTrap() {
    // A tick already armed or running, or a failed transfer that handed over to the
    // connection manager, needs no second start.
    const RunState& state = context_.state;
    if (state.ending() || state.uploading || connection_.attemptTimer().isActive()) return;
    armIdle();
}

void UploadCycle::armIdle() { tickTimer_.start(kIdleTickMs); }

void UploadCycle::armNext() {
    Source source = Source::Queue;
    QueueRow pair;
    tickTimer_.start(nextDue(source, pair) ? 0 : kIdleTickMs);
}

bool UploadCycle::due(const QueueRow& pair, clk::TimePoint now) const {
    const auto& failures = context_.state.failures;
    const auto it = failures.find(pair);
    if (it == failures.end()) {
        // A pair does not overtake a failed one that goes to the same remote name: the
        // later must replace the earlier on the server, not the other way round.
        const std::string name = TrimSpaces(pair.remoteName);
        for (const auto& [failed, record] : failures) {
            if (TrimSpaces(failed.remoteName) == name) return false;
        }
        return true;
    }
    // A clock set back must not hold a pair for as long as it went back.
    return now >= it->second.retryAt || now < it->second.firstFailure;
}

bool UploadCycle::nextDue(Source& source, QueueRow& pair) {
    QueueDb& queue = context_.openQueue();
    const clk::TimePoint now = clk::Now();
    const auto& failures = context_.state.failures;
    const std::vector<QueueRow> requests = queue.requests();
    QueueRow head;
    const bool haveHead = queue.head(head);
    // Work that has not failed goes first: the requests, then the queue from its head. A
    // failed queue row moved to the end, so the head has failed only when every row did.
    const auto fresh = [&](const QueueRow& p) { return failures.count(p) == 0 && due(p, now); };
    const auto pick = [&](Source from, const QueueRow& p) {
        source = from;
        pair = p;
        return true;
    };
    for (const QueueRow& request : requests) {
        if (fresh(request)) return pick(Source::Named, request);
    }
    if (haveHead && fresh(head)) return pick(Source::Queue, head);
    // Then failed work whose retry is due.
    for (const QueueRow& request : requests) {
        if (due(request, now)) return pick(Source::Named, request);
    }
    std::vector<QueueRow> rows;
    if (haveHead) {
        if (due(head, now)) return pick(Source::Queue, head);
        rows = queue.rows();
        for (const QueueRow& row : rows) {
            if (due(row, now)) return pick(Source::Queue, row);
        }
    }
    // Nothing is due. Failures of pairs that left by other hands (an operator's edit of the
    // queue) must not hold back pairs of the same name for good.
    std::erase_if(context_.state.failures, [&](const auto& entry) {
        return std::find(requests.begin(), requests.end(), entry.first) == requests.end() &&
               std::find(rows.begin(), rows.end(), entry.first) == rows.end();
    });
    return false;
}

void UploadCycle::runTick(std::string& localPath, std::string& remoteName) {
    RunState& state = context_.state;
    tickTimer_.stop();
    // Paused: the session stays open and resuming arms the tick again.
    if (!state.connected || state.uploading || state.paused) return;
    if (state.networkWaits > 0) {
        // Inside a connection attempt's wait: the session is not ours to use yet.
        tickTimer_.start();
        return;
    }
    state.uploading = true;
    resumeWhatAnEarlierRunLeft();
    slot_.look();
    Source source = Source::Queue;
    QueueRow pair;
    if (!nextDue(source, pair)) {
        armIdle();
        state.uploading = false;
        return;
    }
    localPath = pair.localPath;
    remoteName = pair.remoteName;
    sendPair(source, pair);
}

void UploadCycle::sendPair(Source source, const QueueRow& pair) {
    RunState& state = context_.state;
    // Ends the tick. The next one comes as soon as the event loop is free while work waits,
    // but a second later for a file that must first hold still.
    const auto done = [&](bool soon) {
        state.uploading = false;
        if (soon) {
            armNext();
        } else {
            armIdle();
        }
    };
    if (const char* reason = Unsendable(pair)) {
        giveUp(pair, 0, reason);
        done(true);
        return;
    }
    if (!LocalFileExists(pair.localPath)) {
        // Nothing to send: the request ends, but is listed with its reason rather than
        // dropped unseen (an operator may put the file back and retry it).
        giveUp(pair, 0, LocalFileProblem(pair.localPath));
        // It may have been in transfer when an earlier run stopped: its partial file goes.
        if (context_.session) context_.session->DiscardPartial(pair.remoteName);
        done(true);
        return;
    }
    if (stillChanging(pair.localPath)) {
        done(false);
        return;
    }
    clk::TimePoint started;
    const cFTP::Delivery delivery = transfer(pair, started);
    // The companion's exit order may have run the shutdown inside the transfer: the
    // session, the queue and the display are gone, and the pair stays where it was.
    if (state.ending()) return;
    switch (delivery) {
        case cFTP::Delivery::Delivered:
            recordSuccess(started, pair);
            state.failures.erase(pair);
            finished(pair);
            secondChance();
            done(true);
            break;
        case cFTP::Delivery::LocalChanged: {
            // A recording still being written: it stays, and goes once it holds still.
            const FileStamp stamp = StampOf(pair.localPath);
            state.unsettled = {pair.localPath, stamp.size, stamp.modifiedNs};
            context_.status.setStatusLine(
                QString::fromStdString(UploadError(*context_.session, pair.localPath)));
            done(false);
            break;
        }
        case cFTP::Delivery::LocalUnusable:
            giveUp(pair, state.attemptsOf(pair) + 1,
                   UploadError(*context_.session, pair.localPath));
            done(true);
            break;
        case cFTP::Delivery::Transient:
        case cFTP::Delivery::Refused:
            recordFailure(source, pair, delivery == cFTP::Delivery::Refused);
            break;
    }
    context_.settings.setFileName({});
    context_.status.showProgress(false);
    context_.showQueue();
}

bool UploadCycle::stillChanging(const std::string& localPath) {
    UnsettledFile& unsettled = context_.state.unsettled;
    if (unsettled.localPath != localPath) return false;
    const FileStamp now = StampOf(localPath);
    if (now.size == unsettled.size && now.modifiedNs == unsettled.modifiedNs) {
        unsettled = {};
        return false;
    }
    unsettled.size = now.size;
    unsettled.modifiedNs = now.modifiedNs;
    return true;
}

cFTP::Delivery UploadCycle::transfer(const QueueRow& pair, clk::TimePoint& started) {
    StatusReport& status = context_.status;
    const long long size = FileSize(FileSystemPath(TrimSpaces(pair.localPath)));
    const QString name = QString::fromStdString(TrimSpaces(pair.remoteName));
    status.setTransfer({name, 0, size < 0 ? 0 : size, 0});
    status.setStatusLine(context_.text(Str::SendingFile).arg(name, SizeText(size < 0 ? 0 : size)));
    status.setLink(LinkState::Sending);
    status.showProgress(true);
    status.setProgress(1);
    context_.yield();
    // The shutdown ran inside the yield; the caller leaves everything as it is.
    if (context_.state.ending()) return cFTP::Delivery::Transient;
    started = clk::Now();
    context_.state.transferStarted = std::chrono::steady_clock::now();
    context_.state.transferTextAt.reset();  // the first progress event shows its line at once
    context_.state.transferChunksToClock = 0;
    context_.settings.setFileName(pair.localPath);
    // Recorded, so that a run stopped in the middle leaves the next one what it needs to
    // resume the partial file.
    const FileStamp stamp = StampOf(pair.localPath);
    context_.openQueue().recordTransfer({pair, stamp.size, stamp.modifiedNs});
    const cFTP::Delivery delivery =
        context_.session->DeliverFile(FileSystemPath(pair.localPath), pair.remoteName);
    if (const int64_t offset = context_.session->LastResumeOffset();
        offset > 0 && !context_.state.ending()) {
        context_.activity.write("Resumed " + TrimSpaces(pair.localPath) + " as " +
                                TrimSpaces(pair.remoteName) + " at " + std::to_string(offset) +
                                " bytes");
    }
    return delivery;
}

void UploadCycle::resumeWhatAnEarlierRunLeft() {
    if (resumeChecked_) return;
    resumeChecked_ = true;
    QueueDb::TransferRecord record;
    if (!context_.openQueue().transferRecord(record)) return;
    context_.session->ExpectPartial(record.pair.remoteName, record.localSize,
                                    record.localModifiedNs);
}

void UploadCycle::recordSuccess(clk::TimePoint started, const QueueRow& pair) {
    RunState& state = context_.state;
    state.uploadTotal += 1;
    const clk::TimePoint now = clk::Now();
    const QString line = context_.text(Str::MemoTimeLabel) +
                         QString::fromStdString(clk::FormatDateTime(now)) + QStringLiteral(" ") +
                         context_.text(Str::MemoTotalLabel) + FormatTotal(state.uploadTotal);
    // The server has confirmed all of it: the bar and the line reach the end.
    TransferProgress whole = context_.status.current().transfer;
    whole.sentBytes = whole.totalBytes;
    context_.status.setTransfer(whole);
    context_.status.setProgress(context_.status.current().progressMax);
    context_.status.setStatusLine(context_.transferLine(whole));
    context_.status.setLastTransfer(line);
    context_.settings.setMemo(line.toStdString());
    context_.settings.setTotalText(PlainDecimal(state.uploadTotal));
    const double elapsed = std::chrono::duration<double>(now - started).count();
    context_.status.setStatusLine(context_.text(Str::SentIn).arg(FormatSeconds(elapsed)));
    context_.status.setLink(LinkState::Connected);
    const int64_t bytes = context_.status.current().transfer.totalBytes;
    context_.status.setTransfer({});
    context_.activity.write("Sent " + TrimSpaces(pair.localPath) + " as " +
                            TrimSpaces(pair.remoteName) + " (" + std::to_string(bytes) +
                            " bytes) in " + FormatSeconds(elapsed).toStdString() + " s");
}

void UploadCycle::recordFailure(Source source, const QueueRow& pair, bool refused) {
    RunState& state = context_.state;
    PairFailures& failures = state.failures[pair];
    const clk::TimePoint now = clk::Now();
    if (failures.attempts == 0 || now < failures.firstFailure) failures.firstFailure = now;
    ++failures.attempts;
    if (refused) ++failures.refusals;
    const std::string error = UploadError(*context_.session, pair.localPath);
    context_.activity.write(
        "Upload of " + TrimSpaces(pair.localPath) + " as " + TrimSpaces(pair.remoteName) +
            " failed: " + (error.empty() ? std::string("no reason given") : error),
        Priority::Failure);
    context_.status.setTransfer({});
    if (failures.refusals >= kRefusalsBeforeGivingUp ||
        now - failures.firstFailure >= kFailingBeforeGivingUp) {
        giveUp(pair, failures.attempts, error, failures.refusals == 0);
    } else {
        // Behind the other work, so that one failing file does not hold the rest.
        failures.retryAt = now + RetryDelay(failures.attempts);
        if (source == Source::Named) {
            context_.openQueue().requestToEnd(pair);
        } else {
            context_.openQueue().moveToEnd(pair);
        }
    }
    tickTimer_.stop();
    connection_.startAttempts();
    state.uploading = false;
    state.connected = false;
    context_.settings.reportConnection(false);
    if (source == Source::Named) context_.status.setStateLine(context_.text(Str::Connecting));
    context_.status.setLink(LinkState::Failing);
    context_.showFailure(error);
}

void UploadCycle::giveUp(const QueueRow& pair, int attempts, const std::string& error,
                         bool transientOnly) {
    const std::string reason = TrimLineEnds(error);
    context_.openQueue().addFailed({pair, attempts, reason, clk::FormatDateTime(clk::Now())});
    WriteLog("Upload given up after " + std::to_string(attempts) +
             " failed attempts: " + pair.localPath + " -> " + pair.remoteName + ": " + reason);
    context_.activity.write("Gave up " + TrimSpaces(pair.localPath) + " as " +
                                TrimSpaces(pair.remoteName) + " after " + std::to_string(attempts) +
                                " failed attempts: " + reason,
                            Priority::Refusal);
    RunState& state = context_.state;
    state.failures.erase(pair);
    if (transientOnly && state.secondChances.count(pair) == 0) {
        state.transientGiveUps.push_back(pair);
    }
    finished(pair);
    if (attempts > 0 && context_.session) context_.session->DiscardPartial(pair.remoteName);
}

void UploadCycle::finished(const QueueRow& pair) {
    QueueDb& queue = context_.openQueue();
    queue.clearTransfer();
    for (const QueueRow& request : queue.requests()) {
        if (request == pair) {
            slot_.finish(pair);
            break;
        }
    }
    queue.removePair(pair);
}

void UploadCycle::secondChance() {
    RunState& state = context_.state;
    if (state.transientGiveUps.empty()) return;
    QueueDb& queue = context_.openQueue();
    for (const QueueRow& pair : state.transientGiveUps) {
        if (queue.retryFailedPair(pair) == 0) continue;  // retried by hand already
        state.secondChances.insert(pair);
        context_.activity.write("Trying " + TrimSpaces(pair.localPath) + " as " +
                                TrimSpaces(pair.remoteName) +
                                " again: it was given up while the server failed");
    }
    state.transientGiveUps.clear();
}
