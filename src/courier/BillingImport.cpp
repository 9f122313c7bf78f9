#include "BillingImport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "BillingLines.h"
#include "FileWatch.h"
#include "RunContext.h"
#include "Trap.h"
#include "store/Files.h"
#include "store/Log.h"
#include "store/QueueDb.h"
#include "store/Text.h"

namespace courier {

namespace {

constexpr int kImportIntervalMs = 5000;
// A claimed file unchanged this long has no writer left that opened it before the claim.
constexpr auto kSettleTime = std::chrono::milliseconds(kImportIntervalMs);
// How long a claim waits for the companion's flock on the billing file.
constexpr auto kClaimLockWait = std::chrono::milliseconds(500);
constexpr auto kClaimLockPoll = std::chrono::milliseconds(5);
constexpr const char* kBillingFile = "CallBill.txt";
// Private name in the same folder, so the claim is one atomic rename.
constexpr const char* kClaimSuffix = ".claimed";
// Read and committed in pieces of this size (or of a smaller step budget): memory stays
// small whatever the file.
constexpr std::size_t kChunkBytes = 256 * 1024;
// How much of a refused line its log line shows.
constexpr std::size_t kQuotedBytes = 200;
constexpr const char* kTag = "TimerFile";
// A slice of the import: steps of this many bytes for about this long.
constexpr std::size_t kSliceStepBytes = 64 * 1024;
constexpr auto kSliceTime = std::chrono::milliseconds(10);
// From a change of the billing file or its folder to the pass: the companion's append and
// close, or its create and write, make one pass.
constexpr int kWatchPassDelayMs = 10;

std::runtime_error FileError(const char* what, const std::string& path) {
    return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int64_t ModifiedNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// BYTES (a line of the billing file) in double quotes as people read it: as text, every
// control character (TAB too) as \xHH, cut after kQuotedBytes.
std::string Quoted(std::string_view bytes, std::size_t length) {
    std::string out =
        "\"" + store::EscapeControls(store::FromLocaleText(bytes.substr(0, kQuotedBytes)), true) +
        "\"";
    if (length > kQuotedBytes) out += "...";
    return out;
}

// True when another open file description may write to FD's file right now: a read lease
// can be taken only while no one has the file open for writing. Where leases are not
// available (a file of another owner, a file system without them) only a writer holding
// its flock is seen.
bool OpenForWritingElsewhere(int fd) {
    // A lease break would raise SIGIO, which ends the process; SIGURG is ignored unless
    // handled. The lease is held only until the next call.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
        return true;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    return false;
}

// Renames BILLING to CLAIMED while holding its flock, so a companion that writes under
// that lock is never cut off half-way. False when the billing file vanished or the
// companion kept the lock for kClaimLockWait (tried again at the next tick).
bool ClaimBillingFile(const std::string& billing, const std::string& claimed) {
    const FileDescriptor fd(::open(billing.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return false;
        throw FileError("Cannot open", billing);
    }
    const auto deadline = std::chrono::steady_clock::now() + kClaimLockWait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here: claim without
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kClaimLockPoll);
    }
    if (std::rename(billing.c_str(), claimed.c_str()) != 0)
        throw FileError("Cannot claim", billing);
    // Ours from here on: recording paths and names are no one else's to read.
    store::MakePrivate(claimed);
    return true;  // the lock goes with the descriptor
}

// Reads a claimed file from an offset up to the size it had when the pass began and
// queues its lines: a line ends at CR or CR LF; LF alone is an ordinary character. Rows
// are committed a chunk at a time, each commit with the offset after its last line.
class LineImport {
  public:
    LineImport(store::QueueDb& queue, store::ActivityLog& activity, int fd, const std::string& path,
               store::QueueDb::ImportProgress progress, int64_t size)
        : queue_(queue),
          activity_(activity),
          fd_(fd),
          path_(path),
          progress_(progress),
          size_(size) {}

    // Reads about BUDGET bytes, at least until one line is queued or the end is reached.
    // SETTLED: the file can no longer grow, so a last line without an end counts.
    void run(std::size_t budget, bool settled) {
        const int64_t start = progress_.queuedBytes;
        pos_ = lineStart_ = start;
        // The line before ended at a CR: an LF right here still belongs to its end.
        if (start > 0) {
            char before = 0;
            if (::pread(fd_, &before, 1, start - 1) == 1 && before == '\r') lines_.startAfterCr();
        }
        std::string buffer(kChunkBytes, '\0');
        std::size_t readBytes = 0;
        while (pos_ < size_) {
            if (readBytes >= budget && progress_.queuedBytes > start) {
                stoppedOnBudget_ = true;
                break;
            }
            const auto want = static_cast<std::size_t>(std::min<int64_t>(
                static_cast<int64_t>(std::min(buffer.size(), std::max<std::size_t>(budget, 1))),
                size_ - pos_));
            const ssize_t got = ::pread(fd_, buffer.data(), want, pos_);
            if (got < 0) throw FileError("Cannot read", path_);
            if (got == 0) break;  // shorter than it was: what is there is read next time
            scan(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            pos_ += got;
            readBytes += static_cast<std::size_t>(got);
            commit();
        }
        if (pos_ == size_ && settled && lines_.finish([this] { endLine(); })) lineStart_ = pos_;
        commit();
    }

    // Rows committed so far.
    std::size_t queuedRows() const { return queuedRows_; }
    // Everything up to the size seen at the start is queued.
    bool done() const { return progress_.queuedBytes == size_; }
    // Stopped on the budget rather than at the end of the file.
    bool stoppedOnBudget() const { return stoppedOnBudget_; }

  private:
    void scan(std::string_view data) {
        const std::size_t next = lines_.scan(data, [this] { endLine(); });
        if (next != std::string_view::npos) lineStart_ = pos_ + static_cast<int64_t>(next);
    }

    // Queues the line when it holds exactly one comma; nothing is trimmed. A line that
    // cannot name a file here (a NUL byte, or longer than any path) is refused with a
    // line in both logs. The local path becomes text (the upload names the file in the
    // locale's character set again); the remote name stays the bytes the companion wrote,
    // which is what the server gets.
    void endLine() {
        const BillingLine line = ParseBillingLine(lines_.line(), lines_.length());
        if (line.kind == BillingLineKind::TooLong) {
            refusals_.push_back("Billing line of " + std::to_string(lines_.length()) +
                                " bytes refused: " + Quoted(lines_.line(), lines_.length()));
        } else if (line.kind == BillingLineKind::WithNul) {
            refusals_.push_back("Billing line with a NUL byte refused: " +
                                Quoted(lines_.line(), lines_.length()));
        } else if (line.kind == BillingLineKind::Pair) {
            rows_.push_back(
                store::QueueRow{store::FromLocaleText(line.local), std::string(line.remote)});
        }
    }

    // Commits the rows of the lines read so far together with the offset after them; the
    // refusals are logged once they are part of the record.
    void commit() {
        if (lineStart_ == progress_.queuedBytes) return;
        store::QueueDb::ImportProgress next = progress_;
        next.queuedBytes = lineStart_;
        queue_.appendWithProgress(rows_, next);
        progress_ = next;
        queuedRows_ += rows_.size();
        rows_.clear();
        for (const std::string& refusal : refusals_) {
            store::WriteLog(refusal + kTag);
            activity_.write(refusal,
                            store::Priority::Refusal);  // a recording that will never arrive
        }
        refusals_.clear();
    }

    store::QueueDb& queue_;
    store::ActivityLog& activity_;
    const int fd_;
    const std::string& path_;
    store::QueueDb::ImportProgress progress_;  // as committed
    const int64_t size_;
    int64_t pos_ = 0, lineStart_ = 0;
    BillingLineReader lines_;
    bool stoppedOnBudget_ = false;
    std::size_t queuedRows_ = 0;
    std::vector<store::QueueRow> rows_;
    std::vector<std::string> refusals_;
};

}  // namespace

BillingImport::BillingImport(RunContext& context, std::function<void()> queued)
    : context_(context), queued_(std::move(queued)) {
    timer_.setInterval(kImportIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { pass(); });
    nextSlice_.setSingleShot(true);
    nextSlice_.setInterval(0);
    QObject::connect(&nextSlice_, &QTimer::timeout, &nextSlice_, [this] {
        if (timer_.isActive()) slice();  // the shutdown stopped the import
    });
    watchTimer_.setSingleShot(true);
    watchTimer_.setInterval(kWatchPassDelayMs);
    QObject::connect(&watchTimer_, &QTimer::timeout, &watchTimer_, [this] {
        if (timer_.isActive()) pass();
    });
    settleTimer_.setSingleShot(true);
    QObject::connect(&settleTimer_, &QTimer::timeout, &settleTimer_, [this] {
        if (timer_.isActive()) pass();
    });
    const auto changed = [this] {
        if (timer_.isActive() && !watchTimer_.isActive()) watchTimer_.start();
    };
    QObject::connect(&watcher_, &QFileSystemWatcher::fileChanged, &watchTimer_, changed);
    QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, &watchTimer_, changed);
}

void BillingImport::start() {
    timer_.start();
    watchFiles();
}

void BillingImport::stop() {
    timer_.stop();
    nextSlice_.stop();
    watchTimer_.stop();
    settleTimer_.stop();
    UnwatchAll(watcher_);
}

void BillingImport::watchFiles() {
    if (!timer_.isActive()) return;
    const QString billing = QString::fromStdString(context_.appFolder + kBillingFile);
    // The folder shows the billing file appearing; the files show appends to them.
    WatchExactly(watcher_, {QString::fromStdString(context_.appFolder), billing,
                            billing + QString::fromLatin1(kClaimSuffix)});
}

void BillingImport::pass() {
    slice();
    // The queue line follows the import (and whatever else filled the queue meanwhile).
    RunTrapped([this] { context_.showQueue(); }, [] { return kTag; });
}

void BillingImport::slice() {
    const auto deadline = std::chrono::steady_clock::now() + kSliceTime;
    bool more = true;
    queuedRows_ = 0;
    settleLeft_ = std::chrono::milliseconds(0);
    while (more && std::chrono::steady_clock::now() < deadline) more = step(kSliceStepBytes);
    if (more) nextSlice_.start();
    // A new billing file waits for the claimed one to go: no change would announce that.
    if (!more && settleLeft_.count() > 0 && timer_.isActive() &&
        store::IsRegularFile(context_.appFolder + kBillingFile)) {
        settleTimer_.start(static_cast<int>(settleLeft_.count()) + 1);
    }
    // A claim or a deletion changes which files there are to watch.
    watchFiles();
    if (queuedRows_ > 0 && queued_) queued_();
}

void BillingImport::tick() {
    while (step(std::numeric_limits<std::size_t>::max())) {
    }
}

bool BillingImport::step(std::size_t byteBudget) {
    bool more = false;
    RunTrapped([&] { more = stepBody(byteBudget); }, [] { return kTag; });
    return more;
}

bool BillingImport::stepBody(std::size_t byteBudget) {
    const std::string billing = context_.appFolder + kBillingFile;
    const std::string claimed = billing + kClaimSuffix;
    // What an earlier pass left comes first; renaming over it would lose it.
    if (store::IsRegularFile(claimed)) {
        const Claimed result = importClaimed(claimed, byteBudget);
        if (result != Claimed::Deleted) return result == Claimed::MoreWaiting;
    }
    if (!store::IsRegularFile(billing)) return false;
    // The recorded progress belonged to a file now deleted; the new claim may reuse its
    // inode.
    context_.openQueue().clearImportProgress();
    return ClaimBillingFile(billing, claimed);
}

BillingImport::Claimed BillingImport::importClaimed(const std::string& claimed,
                                                    std::size_t byteBudget) {
    store::QueueDb& queue = context_.openQueue();
    // Non-blocking: a lease someone else holds must not stall the open.
    const FileDescriptor fd(::open(claimed.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw FileError("Cannot open", claimed);
    // Asked before the size is read: once no one has the file open for writing no one can
    // write to it again (its name is ours), so the size read next is its last. Asked after,
    // a writer could append and close in between, and the bytes past the size read would
    // be deleted unread.
    const bool writerElsewhere = OpenForWritingElsewhere(fd.get());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw FileError("Cannot read", claimed);

    store::QueueDb::ImportProgress progress{static_cast<int64_t>(st.st_dev),
                                            static_cast<int64_t>(st.st_ino), 0};
    store::QueueDb::ImportProgress recorded;
    if (queue.importProgress(recorded) && recorded.device == progress.device &&
        recorded.inode == progress.inode && recorded.queuedBytes <= st.st_size) {
        progress.queuedBytes = recorded.queuedBytes;
    }
    const SeenState state{progress.device, progress.inode, st.st_size, ModifiedNs(st), clk::Now()};
    const bool settled = unchangedLongEnough(state) && !writerElsewhere;

    LineImport import(queue, context_.activity, fd.get(), claimed, progress, st.st_size);
    // Counted also when a failure ends the run part-way: what was committed is queued.
    struct Count {
        const LineImport& import;
        std::size_t& total;
        ~Count() { total += import.queuedRows(); }
    } count{import, queuedRows_};
    import.run(byteBudget, settled);
    if (import.stoppedOnBudget()) return Claimed::MoreWaiting;
    if (import.done() && !settled && !writerElsewhere) {
        settleLeft_ = std::chrono::ceil<std::chrono::milliseconds>(
            kSettleTime - std::max(state.since - seen_.since, clk::TimePoint::duration::zero()));
    }
    if (!import.done() || !settled) return Claimed::Kept;
    queue.sync();
    if (::unlink(claimed.c_str()) != 0) throw FileError("Cannot delete", claimed);
    seen_ = {};
    return Claimed::Deleted;
}

bool BillingImport::unchangedLongEnough(const SeenState& state) {
    const bool same = state.device == seen_.device && state.inode == seen_.inode &&
                      state.size == seen_.size && state.modifiedNs == seen_.modifiedNs;
    // A clock set back starts the wait again rather than stretching it.
    if (!same || state.since < seen_.since) {
        seen_ = state;
        return false;
    }
    return state.since - seen_.since >= kSettleTime;
}

}  // namespace courier
