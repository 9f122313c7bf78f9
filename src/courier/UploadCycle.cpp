#include "UploadCycle.h"

#include <QLocale>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "ConnectionManager.h"
#include "LocalFile.h"
#include "RunContext.h"
#include "Trap.h"
#include "store/Files.h"
#include "store/FtpConfig.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/Text.h"

namespace courier {

namespace {

// Long enough that a lasting fault logs two lines a minute, not one a second.
constexpr int kRetryAfterTrapMs = 30000;
// How often an idle cycle looks for work that arrived without a request.
constexpr int kIdleTickMs = 1000;
// How long a file that changed while it was sent must hold still: a tick, less the idle
// timer's slack (a coarse timer may fire up to 5 % early).
constexpr auto kHoldStill = std::chrono::milliseconds(kIdleTickMs * 9 / 10);

// TEXT without the line ends a server reply leaves at its end.
std::string TrimLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

// "0000": at least four digits, more when larger.
QString FormatTotal(int64_t total) {
    // The magnitude as unsigned: the most negative total has none as a signed number.
    const uint64_t magnitude =
        total < 0 ? uint64_t{0} - static_cast<uint64_t>(total) : static_cast<uint64_t>(total);
    return (total < 0 ? QStringLiteral("-") : QString()) +
           QString::number(magnitude).rightJustified(4, u'0');
}

// The total a last run left in the store: its leading whole number ("12abc" is 12), 0
// where it has none, bounded to what the count holds.
int64_t StoredTotal(const std::string& text) {
    const double value = store::LeadingNumber(text);
    if (std::isnan(value)) return 0;
    constexpr double kLimit = 9.2e18;  // below 2^63
    return static_cast<int64_t>(std::clamp(std::trunc(value), -kLimit, kLimit));
}

// "###,##0.00" with the separators of the user's locale; the C locale still groups.
QString FormatSeconds(double seconds) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(seconds, 'f', 2);
}

}  // namespace

UploadCycle::UploadCycle(RunContext& context, ConnectionManager& connection)
    : context_(context),
      connection_(connection),
      slot_(context),
      display_(context),
      pool_(
          context,
          [this](const PairPick& pick, const ExtraOutcome& outcome) { settleExtra(pick, outcome); },
          [this] { RunTrapped([this] { fillExtraSessions(); }, [] { return "Timer5"; }); }) {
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

void UploadCycle::onConnected() {
    sessionOneUp_ = true;
    // Its login may have written what it learned (a pin, the TLS mode): read them again.
    extraSettings_.reset();
    pool_.resetLimit();
    arm();
}

void UploadCycle::restoreLastTransfer() {
    const bool none = store::TrimSpaces(context_.settings.memo()).empty();
    uploadTotal_ = none ? 0 : StoredTotal(context_.settings.totalText());
}

void UploadCycle::showLastTransfer() {
    store::QueueDb::SentRecord sent;
    const std::string now = clk::FormatDateTime(clk::Now());
    shownDay_ = now.substr(0, 10);
    if (!context_.openQueue().lastSent(sent)) return;
    // Today's by its time alone; an older one with its day, and nothing sent today.
    const bool today = sent.sentAt.substr(0, 10) == shownDay_;
    const std::string at = today && sent.sentAt.size() > 11 ? sent.sentAt.substr(11) : sent.sentAt;
    context_.status.setLastTransfer({QString::fromStdString(sent.remoteName),
                                     QString::fromStdString(at), today ? sent.sameDay : 0});
}

void UploadCycle::tick() {
    std::string localPath, remoteName;
    const bool ok = RunTrapped(
        [&] { runTick(localPath, remoteName); },
        [&] { return "Timer5--strOldData = " + localPath + "---strNewData=" + remoteName; });
    if (!ok) {
        tickTimer_.stop();
        if (!context_.run.ending()) retryTimer_.start();
    }
}

void UploadCycle::retryAfterTrap() {
    // A tick already armed or running, or a failed transfer that handed over to the
    // connection manager, needs no second start.
    if (context_.run.ending() || uploading_ || connection_.reconnecting()) return;
    armIdle();
}

void UploadCycle::armIdle() { tickTimer_.start(kIdleTickMs); }

void UploadCycle::armNext() {
    Source source = Source::Queue;
    store::QueueRow pair;
    tickTimer_.start(nextDue(source, pair) ? 0 : kIdleTickMs);
}

bool UploadCycle::nextDue(Source& source, store::QueueRow& pair,
                          const std::set<std::string>& underWay) {
    store::QueueDb& queue = context_.openQueue();
    const clk::TimePoint now = clk::Now();
    const std::vector<store::QueueRow> requests = queue.requests();
    // The front answers most ticks: with N names under way, the first free row is among the
    // first N + 1 unless names repeat. The whole queue is read only when it does not.
    std::vector<store::QueueRow> rows = queue.rows(underWay.size() + 1);
    PairPick picked;
    PickResult result = PickNextPair(requests, rows, false, underWay, schedule_, now, picked);
    if (result == PickResult::NeedAllRows) {
        rows = queue.rows();
        result = PickNextPair(requests, rows, true, underWay, schedule_, now, picked);
    }
    if (result == PickResult::Picked) {
        source = picked.source;
        pair = picked.pair;
        return true;
    }
    // Nothing is due: failures of pairs that left by other hands are forgotten.
    schedule_.keepOnly(requests, rows);
    return false;
}

void UploadCycle::runTick(std::string& localPath, std::string& remoteName) {
    const RunState& run = context_.run;
    tickTimer_.stop();
    // Paused: the session stays open and resuming arms the tick again.
    if (!connection_.connected() || uploading_ || run.paused) return;
    if (run.networkWaits > 0) {
        // Inside a connection attempt's wait: the session is not ours to use yet.
        tickTimer_.start();
        return;
    }
    const RunningTick running(uploading_);
    // Past midnight, yesterday's files no longer count as sent today.
    if (clk::FormatDateTime(clk::Now()).substr(0, 10) != shownDay_) showLastTransfer();
    resumeWhatAnEarlierRunLeft();
    discardLeftPartials();
    slot_.look();
    Source source = Source::Queue;
    store::QueueRow pair;
    if (!nextDue(source, pair)) {
        fillExtraSessions();
        armIdle();
        return;
    }
    localPath = pair.localPath;
    remoteName = pair.remoteName;
    // Session one takes its pair first (the named request goes to it); the others next.
    struct InHand {
        std::string& name;
        ~InHand() { name.clear(); }
    } inHand{inHand_};
    inHand_ = store::TrimSpaces(pair.remoteName);
    fillExtraSessions();
    sendPair(source, pair);
}

void UploadCycle::fillExtraSessions() {
    const RunState& run = context_.run;
    if (run.ending()) return;
    int setting = 1;
    try {
        setting = store::ParseSessions(extraSettings().sessions);
    } catch (const store::BadSetting&) {
        // The next connect attempt names it; meanwhile one session.
    }
    // Only once session one has logged in: its login took any trust on first use.
    const bool working = sessionOneUp_ && connection_.connected() && !run.paused;
    const int wanted =
        working && setting > 1
            ? SessionsWanted(setting, context_.openQueue().length(), pool_.serverLimit())
            : 1;
    // Pairs left to session one; the workers go on behind them, with their remote names held
    // as if under way, so that a later pair of the same name keeps its turn.
    std::set<std::string> leftToSessionOne;
    while (pool_.canTake(wanted)) {
        std::set<std::string> underWay = pool_.underWay();
        if (!inHand_.empty()) underWay.insert(inHand_);
        underWay.insert(leftToSessionOne.begin(), leftToSessionOne.end());
        Source source = Source::Queue;
        store::QueueRow pair;
        if (!nextDue(source, pair, underWay)) break;
        // What session one handles itself: the companion's request, a pair that cannot be
        // sent or whose file is missing or still changing.
        if (source == Source::Named || Unsendable(pair) || !LocalFileExists(pair.localPath) ||
            unsettled_.contains(pair.localPath)) {
            leftToSessionOne.insert(store::TrimSpaces(pair.remoteName));
            continue;
        }
        const FileStamp stamp = StampOf(pair.localPath);
        context_.openQueue().recordTransfer({pair, stamp.size, stamp.modifiedNs});
        pool_.hand({source, pair}, extraJob(pair));
    }
    // A lowered setting holds for the running workers too: beyond it, each ends once idle.
    pool_.retireIdle(wanted <= 1 ? 0 : setting - 1);
}

const store::FtpAttemptSettings& UploadCycle::extraSettings() {
    const uint64_t stamp = context_.settings.store().ChangeStamp();
    if (!extraSettings_ || extraSettingsStamp_ != stamp) {
        extraSettings_ = context_.settings.attemptSettings();
        extraSettingsStamp_ = stamp;
    }
    return *extraSettings_;
}

ExtraJob UploadCycle::extraJob(const store::QueueRow& pair) {
    const RunState& run = context_.run;
    const store::FtpAttemptSettings& settings = extraSettings();
    ExtraJob job;
    job.protocol = context_.sessionProtocol;
    job.config =
        transfer::ConfigOf({run.serverName, run.user, run.password}, settings, connection_.port());
    // Trust on first use is session one's: where it logged in plain, so does this one;
    // where it used TLS, this one requires it. A host key not pinned yet is refused.
    job.config.tlsMode = transfer::FollowingTlsMode(
        job.config,
        context_.session ? context_.session->TrustOutcome().state : transfer::Security::Unknown);
    job.config.trustNewKey = false;
    job.folder = settings.remoteDir;
    job.localPath = FileSystemPath(pair.localPath);
    job.remoteName = pair.remoteName;
    if (const auto it = earlier_.find(store::TrimSpaces(pair.remoteName));
        it != earlier_.end() && it->second.pair == pair) {
        job.resume = ExtraJob::Partial{it->second.localSize, it->second.localModifiedNs};
        earlier_.erase(it);
    }
    return job;
}

void UploadCycle::settleExtra(const PairPick& pick, const ExtraOutcome& outcome) {
    const store::QueueRow& pair = pick.pair;
    struct Settling {
        bool& flag;
        ~Settling() { flag = false; }
    } settling{settlingExtra_};
    settlingExtra_ = true;
    RunTrapped(
        [&] {
            // The stop order came meanwhile: the pair stays where it is, counted nothing.
            if (context_.run.ending()) return;
            if (!outcome.opened) {
                // No session: nothing was sent, nothing counts; session one takes the pair.
                context_.openQueue().clearTransfer(pair);
            } else {
                const std::string error = UploadErrorText(outcome.error, pair.localPath);
                if (outcome.resumedAt > 0) {
                    context_.activity.write("Resumed " + store::TrimSpaces(pair.localPath) +
                                            " as " + store::TrimSpaces(pair.remoteName) + " at " +
                                            std::to_string(outcome.resumedAt) + " bytes");
                }
                switch (outcome.delivery) {
                    case transfer::Delivery::Delivered:
                        countArrival(pair, clk::Now(), outcome.bytes, outcome.seconds);
                        schedule_.succeeded(pair);
                        secondChance();
                        break;
                    case transfer::Delivery::LocalChanged: {
                        unsettled_[pair.localPath] = {StampOf(pair.localPath), clk::Now()};
                        context_.openQueue().clearTransfer(pair);
                        break;
                    }
                    case transfer::Delivery::LocalUnusable:
                        giveUp(pair, schedule_.attemptsOf(pair) + 1, error);
                        break;
                    case transfer::Delivery::Transient:
                    case transfer::Delivery::Refused:
                        countFailure(pick.source, pair,
                                     outcome.delivery == transfer::Delivery::Refused, error);
                        break;
                }
            }
            context_.showQueue();
            fillExtraSessions();
            // Session one looks for work at once (a pair the extra session held back).
            if (!uploading_ && connection_.connected()) armNext();
        },
        [&] {
            return "Timer5--strOldData = " + pair.localPath + "---strNewData=" + pair.remoteName;
        });
}

void UploadCycle::sendPair(Source source, const store::QueueRow& pair) {
    // Ends the tick. The next one comes as soon as the event loop is free while work waits,
    // but a second later for a file that must first hold still.
    const auto done = [&](bool soon) {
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
    clk::SteadyPoint started;
    const transfer::Delivery delivery = transfer(pair, started);
    // The companion's exit order may have run the shutdown inside the transfer: the
    // session, the queue and the display are gone, and the pair stays where it was.
    if (context_.run.ending()) {
        cutShort_ = true;
        return;
    }
    switch (delivery) {
        case transfer::Delivery::Delivered:
            recordSuccess(started, pair);
            schedule_.succeeded(pair);
            secondChance();
            done(true);
            break;
        case transfer::Delivery::LocalChanged: {
            // A recording still being written: it stays, and goes once it holds still.
            unsettled_[pair.localPath] = {StampOf(pair.localPath), clk::Now()};
            context_.status.setStatusLine(
                QString::fromStdString(UploadError(*context_.session, pair.localPath)));
            done(false);
            break;
        }
        case transfer::Delivery::LocalUnusable:
            giveUp(pair, schedule_.attemptsOf(pair) + 1,
                   UploadError(*context_.session, pair.localPath));
            done(true);
            break;
        case transfer::Delivery::Transient:
        case transfer::Delivery::Refused:
            recordFailure(source, pair, delivery == transfer::Delivery::Refused);
            break;
    }
    context_.settings.setFileName({});
    context_.status.showProgress(false);
    context_.showQueue();
    // Still connected: idle again, or paused now that the file in hand is done.
    if (connection_.connected()) context_.showConnectedIdle();
}

bool UploadCycle::stillChanging(const std::string& localPath) {
    const auto it = unsettled_.find(localPath);
    if (it == unsettled_.end()) return false;
    const clk::TimePoint now = clk::Now();
    // Not a tick since the last look yet; a clock set back looks again.
    if (now >= it->second.lookedAt && now - it->second.lookedAt < kHoldStill) return true;
    const FileStamp stamp = StampOf(localPath);
    if (stamp.size == it->second.stamp.size && stamp.modifiedNs == it->second.stamp.modifiedNs) {
        unsettled_.erase(it);
        return false;
    }
    it->second = {stamp, now};
    return true;
}

transfer::Delivery UploadCycle::transfer(const store::QueueRow& pair, clk::SteadyPoint& started) {
    StatusReport& status = context_.status;
    const long long size = store::FileSize(FileSystemPath(store::TrimSpaces(pair.localPath)));
    const QString name = QString::fromStdString(store::TrimSpaces(pair.remoteName));
    status.setTransfer({name, 0, size < 0 ? 0 : size, 0});
    // The pair in hand still counts as waiting: the count is read now, not at the last file.
    context_.showQueue();
    status.setStatusLine(context_.text(Str::SendingFile).arg(name, SizeText(size < 0 ? 0 : size)));
    status.setLink(LinkState::Sending);
    status.showProgress(true);
    status.setProgress(1);
    context_.yield();
    // The shutdown ran inside the yield; the caller leaves everything as it is.
    if (context_.run.ending()) return transfer::Delivery::Transient;
    started = clk::SteadyNow();
    display_.begin();
    context_.settings.setFileName(pair.localPath);
    // Recorded, so that a run stopped in the middle leaves the next one what it needs to
    // resume the partial file.
    const FileStamp stamp = StampOf(pair.localPath);
    context_.openQueue().recordTransfer({pair, stamp.size, stamp.modifiedNs});
    if (const auto it = earlier_.find(store::TrimSpaces(pair.remoteName));
        it != earlier_.end() && it->second.pair == pair) {
        context_.session->ExpectPartial(pair.remoteName, it->second.localSize,
                                        it->second.localModifiedNs);
        earlier_.erase(it);
    }
    const transfer::Delivery delivery =
        context_.session->DeliverFile(FileSystemPath(pair.localPath), pair.remoteName);
    if (const int64_t offset = context_.session->LastResumeOffset();
        offset > 0 && !context_.run.ending()) {
        context_.activity.write("Resumed " + store::TrimSpaces(pair.localPath) + " as " +
                                store::TrimSpaces(pair.remoteName) + " at " +
                                std::to_string(offset) + " bytes");
    }
    return delivery;
}

void UploadCycle::resumeWhatAnEarlierRunLeft() {
    if (resumeChecked_) return;
    resumeChecked_ = true;
    store::QueueDb& queue = context_.openQueue();
    std::vector<store::QueueDb::TransferRecord> records = queue.transferRecords();
    if (records.empty()) return;
    std::vector<store::QueueRow> waiting = queue.requests();
    const std::vector<store::QueueRow> rows = queue.rows();
    waiting.insert(waiting.end(), rows.begin(), rows.end());
    // Each seeds the session that takes its pair, when it does; the record of a pair no
    // longer waiting goes.
    for (store::QueueDb::TransferRecord& record : records) {
        if (std::find(waiting.begin(), waiting.end(), record.pair) == waiting.end()) {
            queue.clearTransfer(record.pair);
        } else {
            earlier_[store::TrimSpaces(record.pair.remoteName)] = std::move(record);
        }
    }
}

void UploadCycle::discardLeftPartials() {
    for (const std::string& name : std::exchange(discardLater_, {})) {
        if (context_.session) context_.session->DiscardPartial(name);
    }
}

void UploadCycle::recordSuccess(clk::SteadyPoint started, const store::QueueRow& pair) {
    const clk::TimePoint now = clk::Now();
    // The server has confirmed all of it: the bar and the line reach the end.
    TransferProgress whole = context_.status.current().transfer;
    whole.sentBytes = whole.totalBytes;
    context_.status.setTransfer(whole);
    context_.status.setProgress(context_.status.current().progressMax);
    context_.status.setStatusLine(context_.transferLine(whole));
    // The time taken on the monotonic clock: a step of the wall clock changes nothing.
    const double elapsed = std::chrono::duration<double>(clk::SteadyNow() - started).count();
    countArrival(pair, now, whole.totalBytes, elapsed);
    context_.status.setStatusLine(context_.text(Str::SentIn).arg(FormatSeconds(elapsed)));
    context_.status.setTransfer({});
}

void UploadCycle::countArrival(const store::QueueRow& pair, clk::TimePoint at, int64_t bytes,
                               double seconds) {
    ++uploadTotal_;
    const QString line = context_.text(Str::MemoTimeLabel) +
                         QString::fromStdString(clk::FormatDateTime(at)) + QStringLiteral(" ") +
                         context_.text(Str::MemoTotalLabel) + FormatTotal(uploadTotal_);
    // "MEMO" stays as the companion reads it; the window says it in words.
    context_.settings.setMemo(line.toStdString());
    context_.settings.setTotalText(std::to_string(uploadTotal_));
    const std::string sentAt = clk::FormatDateTime(at);
    finished(pair, &sentAt);
    showLastTransfer();
    context_.activity.write("Sent " + store::TrimSpaces(pair.localPath) + " as " +
                            store::TrimSpaces(pair.remoteName) + " (" + std::to_string(bytes) +
                            " bytes) in " + FormatSeconds(seconds).toStdString() + " s");
}

void UploadCycle::recordFailure(Source source, const store::QueueRow& pair, bool refused) {
    const std::string error = UploadError(*context_.session, pair.localPath);
    context_.status.setTransfer({});
    countFailure(source, pair, refused, error);
    tickTimer_.stop();
    connection_.sessionLost();
    // The session is gone: the state line no longer says connected (or pausing).
    context_.status.setStateLine(context_.text(Str::Connecting));
    context_.status.setLink(LinkState::Failing);
    context_.showFailure(error);
}

void UploadCycle::countFailure(Source source, const store::QueueRow& pair, bool refused,
                               const std::string& error) {
    const RetrySchedule::Verdict verdict = schedule_.failed(pair, refused, clk::Now());
    context_.activity.write("Upload of " + store::TrimSpaces(pair.localPath) + " as " +
                                store::TrimSpaces(pair.remoteName) + " failed: " +
                                (error.empty() ? std::string("no reason given") : error),
                            store::Priority::Failure);
    if (verdict.giveUp) {
        giveUp(pair, verdict.attempts, error, verdict.transientOnly);
    } else {
        // Behind the other work, so that one failing file does not hold the rest.
        if (source == Source::Named) {
            context_.openQueue().requestToEnd(pair);
        } else {
            context_.openQueue().moveToEnd(pair);
        }
    }
}

void UploadCycle::giveUp(const store::QueueRow& pair, int attempts, const std::string& error,
                         bool transientOnly) {
    const std::string reason = TrimLineEnds(error);
    context_.openQueue().addFailed({pair, attempts, reason, clk::FormatDateTime(clk::Now())});
    store::WriteLog("Upload given up after " + std::to_string(attempts) + " failed attempts: " +
                    pair.localPath + " -> " + pair.remoteName + ": " + reason);
    context_.activity.write("Gave up " + store::TrimSpaces(pair.localPath) + " as " +
                                store::TrimSpaces(pair.remoteName) + " after " +
                                std::to_string(attempts) + " failed attempts: " + reason,
                            store::Priority::Refusal);
    schedule_.gaveUp(pair, transientOnly);
    finished(pair);
    if (attempts == 0 || !context_.session) return;
    // Session one may be in the middle of its own transfer (an extra session's outcome
    // arrives in its yield): then its next tick deletes the partial file.
    if (settlingExtra_ && (uploading_ || context_.run.networkWaits > 0)) {
        discardLater_.push_back(pair.remoteName);
    } else {
        context_.session->DiscardPartial(pair.remoteName);
    }
}

void UploadCycle::finished(const store::QueueRow& pair, const std::string* sentAt) {
    unsettled_.erase(pair.localPath);
    store::QueueDb& queue = context_.openQueue();
    // An arrival is booked in one step: its journal row, its queue rows and the last file
    // sent go together, before the request (if it was one) ends.
    if (sentAt) {
        queue.recordDelivered(pair, *sentAt);
    } else {
        queue.clearTransfer(pair);
    }
    for (const store::QueueRow& request : queue.requests()) {
        if (request == pair) {
            slot_.finish(pair);
            break;
        }
    }
    if (!sentAt) queue.removePair(pair);
}

void UploadCycle::secondChance() {
    schedule_.giveSecondChances([this](const store::QueueRow& pair) {
        if (context_.openQueue().retryFailedPair(pair) == 0) return false;  // retried by hand
        context_.activity.write("Trying " + store::TrimSpaces(pair.localPath) + " as " +
                                store::TrimSpaces(pair.remoteName) +
                                " again: it was given up while the server failed");
        return true;
    });
}

}  // namespace courier
