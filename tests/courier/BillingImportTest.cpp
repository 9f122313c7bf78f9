// The billing import: line ends, the one-comma rule, claiming the file, refused lines,
// and that every line is queued exactly once whatever the companion does: writes during
// a pass, holds the file open, locks it, or the import fails part-way.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "SandboxFixture.h"
#include "support/Files.h"
#include "support/RunProcess.h"

namespace couriertest {
namespace {

namespace fs = std::filesystem;

class BillingImportTest : public SandboxTest {
  protected:
    std::string Billing() const { return appDir_ + "CallBill.txt"; }
    std::string Claimed() const { return Billing() + ".claimed"; }
    void WriteBilling(const std::string& bytes) const {
        testsupport::WriteFileBytes(Billing(), bytes);
    }
    // As the companion writes: open, append one line, close.
    void AppendBilling(const std::string& line) const {
        std::ofstream(Billing(), std::ios::binary | std::ios::app) << line;
    }
    // Two ticks one import interval apart: the second finds the claimed file settled.
    void TickAndSettle() {
        courier_->billing().tick();
        Advance(std::chrono::seconds(5));
        courier_->billing().tick();
    }
    // Ticks, one interval apart, until neither file is left (at most TICKS times).
    void TickUntilBothGone(int ticks = 10) {
        for (int i = 0; i < ticks && (fs::exists(Billing()) || fs::exists(Claimed())); ++i) {
            courier_->billing().tick();
            Advance(std::chrono::seconds(5));
        }
        EXPECT_FALSE(fs::exists(Billing()));
        EXPECT_FALSE(fs::exists(Claimed()));
    }
};

// The timer imports a huge billing file in slices, each ending after about 10 ms with the
// next one queued behind the events that wait, until every line is queued exactly once.
TEST_F(BillingImportTest, HugeFileIsImportedInSlices) {
    constexpr int kLines = 100000;
    std::string bytes;
    for (int n = 0; n < kLines; ++n)
        bytes += "/rec/c" + std::to_string(n) + ".wav,c" + std::to_string(n) + ".wav\r\n";
    WriteBilling(bytes);
    // The import timer stays stopped: this loop runs each slice itself, and the one that a
    // slice queues for the event loop does nothing.
    int slices = 0;
    bool eventRanBetweenSlices = false;
    while (slices < 100000) {
        courier_->billing().slice();
        ++slices;
        if (!courier_->billing().sliceQueued()) break;
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        for (int turn = 0; turn < 100 && !ran; ++turn) QCoreApplication::processEvents();
        ASSERT_TRUE(ran);
        eventRanBetweenSlices = true;
    }

    EXPECT_GT(slices, 2);
    EXPECT_TRUE(eventRanBetweenSlices);
    const std::vector<Pair> rows = QueueRows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(rows.front(), Pair("/rec/c0.wav", "c0.wav"));
    EXPECT_EQ(rows.back(), Pair("/rec/c99999.wav", "c99999.wav"));
}

// The lines billing_companion writes for FIRST .. FIRST+COUNT-1.
std::vector<Pair> CompanionLines(int first, int count) {
    std::vector<Pair> rows;
    for (int n = first; n < first + count; ++n)
        rows.emplace_back("/rec/c" + std::to_string(n) + ".wav", "c" + std::to_string(n) + ".wav");
    return rows;
}

// A descriptor of the test's own, as a companion holds one.
class HeldFile {
  public:
    explicit HeldFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
    ~HeldFile() { close(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    bool lock() const { return ::flock(fd_, LOCK_EX) == 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

TEST_F(BillingImportTest, NoFileDoesNothing) {
    courier_->billing().tick();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_TRUE(LogLines().empty());
    EXPECT_FALSE(fs::exists(Claimed()));
}

TEST_F(BillingImportTest, LinesBecomeRowsByTheCommaRule) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<Pair> rows;
    };
    const std::vector<Row> table = {
        {"empty file", "", {}},
        {"CRLF lines", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"CR lines, last unended", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
        {"one comma", ",\r\n", {{"", ""}}},
        {"ends in a comma", "a,\r\n", {{"a", ""}}},
        {"two commas skipped", "a,b,c\r\n,,\r\nx,y\r\n", {{"x", "y"}}},
        {"no comma and empty lines", "abc\r\n\r\n\r\nx,y\r\n", {{"x", "y"}}},
        {"spaces kept", " a , b \r\n", {{" a ", " b "}}},
        {"LF only is one line: two commas", "a,b\nc,d\n", {}},
        {"LF only is one line: one comma", "a,b\nc\n", {{"a", "b\nc\n"}}},
        {"quotes and non-ASCII", "/录音/it's.wav,远程.wav\r\n", {{"/录音/it's.wav", "远程.wav"}}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        QueueSql("DELETE FROM FtpData");
        WriteBilling(row.bytes);
        TickAndSettle();
        EXPECT_EQ(QueueRows(), row.rows);
        EXPECT_FALSE(fs::exists(Billing()));
        EXPECT_FALSE(fs::exists(Claimed()));
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(BillingImportTest, HundredLinesInFileOrderInOneTick) {
    std::string bytes;
    std::vector<Pair> expected;
    for (int i = 0; i < 100; ++i) {
        expected.emplace_back("/rec/" + std::to_string(i) + ".wav", "r" + std::to_string(i));
        bytes += expected.back().first + "," + expected.back().second + "\r\n";
    }
    WriteBilling(bytes);
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), expected);
    EXPECT_FALSE(fs::exists(Billing()));
    // Kept for one interval, for a writer that had it open when it was claimed.
    EXPECT_TRUE(fs::exists(Claimed()));
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), expected);
}

TEST_F(BillingImportTest, FolderNamedLikeTheBillingFileIsNotRead) {
    fs::create_directory(Billing());
    courier_->billing().tick();
    EXPECT_TRUE(fs::is_directory(Billing()));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(BillingImportTest, LinesWrittenDuringAPassAreNotLost) {
    // A long pass (one commit per row) so that the companion's writes overlap it.
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += "/rec/a" + std::to_string(i) + ",r\r\n";
    WriteBilling(bytes);
    std::atomic<bool> wrote{false};
    std::thread companion([&] {
        // Waits until the pass has committed its first rows, then writes as the
        // companion does.
        sqlite3* db = nullptr;
        sqlite3_open_v2((appDir_ + "FTPmdb.Data").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 5000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT count(*) FROM FtpData", -1, &st, nullptr);
            const bool started = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
            sqlite3_finalize(st);
            if (started) break;
        }
        sqlite3_close(db);
        for (int i = 0; i < 10; ++i) AppendBilling("/rec/late" + std::to_string(i) + ",r\r\n");
        wrote = true;
    });
    courier_->billing().tick();
    companion.join();
    ASSERT_TRUE(wrote);
    TickUntilBothGone();
    const auto rows = QueueRows();
    ASSERT_EQ(rows.size(), 3010u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[3000 + i].first, "/rec/late" + std::to_string(i));
    EXPECT_FALSE(fs::exists(Billing()));
    EXPECT_FALSE(fs::exists(Claimed()));
}

TEST_F(BillingImportTest, FailurePartWayGoesOnAfterTheLastCommittedLine) {
    // More than one piece (256 KiB) of lines, the failure in the second: the first stays
    // queued, and the next pass goes on after it instead of reading from the start.
    std::vector<Pair> expected;
    std::string bytes;
    for (int i = 0; i < 8000; ++i) {
        expected.emplace_back("/var/rec/2026/call" + std::to_string(i) + ".wav",
                              "call" + std::to_string(i) + ".wav");
        bytes += expected.back().first + "," + expected.back().second + "\r\n";
    }
    ASSERT_GT(bytes.size(), 300000u);
    QueueSql(
        "CREATE TRIGGER refuse BEFORE INSERT ON FtpData WHEN NEW.oldData = "
        "'/var/rec/2026/call7000.wav' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    WriteBilling(bytes);
    courier_->billing().tick();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("TimerFile")) << lines[0];
    EXPECT_NE(lines[0].find("disk is full"), std::string::npos) << lines[0];
    const auto partial = QueueRows();
    ASSERT_FALSE(partial.empty());
    ASSERT_LT(partial.size(), 7000u);
    EXPECT_EQ(partial, std::vector<Pair>(expected.begin(), expected.begin() + partial.size()));
    EXPECT_TRUE(fs::exists(Claimed()));

    // The companion goes on writing; its new file waits behind the claimed one.
    AppendBilling("d,4\r\n");
    QueueSql("DROP TRIGGER refuse");
    TickUntilBothGone();
    expected.emplace_back("d", "4");
    EXPECT_EQ(QueueRows(), expected);
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(BillingImportTest, ClaimedFileGoesOnFromTheOffsetRecordedWithItsRows) {
    // As a crash leaves it: the first line's row and the offset after it were committed.
    testsupport::WriteFileBytes(Claimed(), "old,1\r\nold,2\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(Claimed().c_str(), &st), 0);
    courier_->queue()->appendWithProgress(
        {store::QueueRow{"old", "1"}},
        {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), 7});
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"old", "1"}, {"old", "2"}}));

    // A record of another file (the one deleted before this claim) does not count.
    courier_->queue()->appendWithProgress({}, {static_cast<int64_t>(st.st_dev), -1, 7});
    testsupport::WriteFileBytes(Claimed(), "new,1\r\n");
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"old", "1"}, {"old", "2"}, {"new", "1"}}));
}

TEST_F(BillingImportTest, ClaimedFileLeftByAnInterruptedPassComesFirst) {
    testsupport::WriteFileBytes(Claimed(), "old,1\r\n");
    WriteBilling("new,2\r\n");
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"old", "1"}}));
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"old", "1"}, {"new", "2"}}));
}

TEST_F(BillingImportTest, LinesThatCannotNameAFileAreRefusedWithOneLogLineEach) {
    using namespace std::string_literals;
    WriteBilling("/rec/good1.wav\0junk,good1.wav\r\n"s + "/rec/good2.wav,good2.wav\r\n" +
                 std::string(70000, 'a') + ",long.wav\r\n" + "/rec/good3.wav,good3.wav\r\n");
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"/rec/good2.wav", "good2.wav"},
                                              {"/rec/good3.wav", "good3.wav"}}));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("NUL byte refused: \"/rec/good1.wav\\x00junk,good1.wav\"TimerFile"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("70009 bytes refused: \"aaaa"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("...TimerFile")) << lines[1];
    // The recordings will never arrive: the operator's log says so too, quoted safely.
    EXPECT_EQ(ActivityLines(),
              (std::vector<std::string>{
                  "Billing line with a NUL byte refused: \"/rec/good1.wav\\x00junk,good1.wav\"",
                  "Billing line of 70009 bytes refused: \"" + std::string(200, 'a') + "\"..."}));
}

// A refused line with escape sequences and a TAB is quoted as text, its controls as \xHH.
TEST_F(BillingImportTest, RefusedLinesAreQuotedWithTheirControlsEscaped) {
    using namespace std::string_literals;
    WriteBilling("/rec/\x1b]0;owned\x07\tcaf\xc3\xa9\xc2\x9b\x9b\0,x.wav\r\n"s);
    TickUntilBothGone();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(ActivityLines(), (std::vector<std::string>{
                                   "Billing line with a NUL byte refused: "
                                   "\"/rec/\\x1b]0;owned\\x07\\x09caf\xc3\xa9\\xc2\\x9b\\x9b\\x00,"
                                   "x.wav\""}));
}

// The claimed file is the program's: private, whatever mode the companion gave it.
TEST_F(BillingImportTest, ClaimedFileIsPrivate) {
    WriteBilling("a,1\r\nb,2");  // the last line is not ended yet: the claimed file stays
    ASSERT_EQ(::chmod(Billing().c_str(), 0644), 0);
    courier_->billing().tick();
    struct stat st {};
    ASSERT_EQ(::stat(Claimed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(BillingImportTest, UnendedLastLineWaitsUntilItIsCompletedOrTheFileSettles) {
    HeldFile companion(Billing());
    companion.write("a,1\r\nb,2");
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}}));
    // The companion had the file open when it was claimed: its writes go on into it.
    companion.write("2\r");
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}, {"b", "22"}}));
    // The LF of a CR LF split across two passes ends that line, not the next one.
    companion.write("\nc,3");
    Advance(std::chrono::seconds(10));
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}, {"b", "22"}}));
    EXPECT_TRUE(fs::exists(Claimed()));
    companion.close();
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}, {"b", "22"}, {"c", "3"}}));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(BillingImportTest, ClaimedFileStaysWhileAWriterHoldsItOpen) {
    HeldFile companion(Billing());
    companion.write("a,1\r\n");
    courier_->billing().tick();
    EXPECT_TRUE(fs::exists(Claimed()));
    // Long past the settling time: still open for writing, so still kept.
    for (int i = 0; i < 3; ++i) {
        Advance(std::chrono::seconds(60));
        courier_->billing().tick();
        ASSERT_TRUE(fs::exists(Claimed()));
    }
    companion.write("b,2\r\n");
    courier_->billing().tick();
    companion.close();
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(BillingImportTest, ClaimWaitsForTheCompanionsLock) {
    HeldFile companion(Billing());
    ASSERT_TRUE(companion.lock());
    companion.write("a,1\r\n");
    courier_->billing().tick();
    EXPECT_TRUE(fs::exists(Billing()));
    EXPECT_FALSE(fs::exists(Claimed()));
    EXPECT_TRUE(QueueRows().empty());
    companion.write("b,2\r\n");
    companion.close();
    TickUntilBothGone();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(LogLines().empty());
}

// Lines are queued soon after they are written, by the watch on the billing file and its
// folder: the safety-net pass is an hour away here. Each case waits for its rows with a
// deadline; the claimed file is still kept until it has settled (the injected clock).
TEST_F(BillingImportTest, LinesAreQueuedOnTheFileWatchLongBeforeThePass) {
    courier::BillingImport& billing = courier_->billing();
    billing.setPassIntervalForTesting(std::chrono::hours(1));
    billing.start();
    const auto queuedWithin = [this](std::size_t rows) {
        QElapsedTimer waited;
        waited.start();
        while (QueueRows().size() < rows && waited.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return QueueRows().size() == rows;
    };
    // A new billing file (the folder's watch), held open by the companion.
    HeldFile companion(Billing());
    companion.write("a,1\r\n");
    ASSERT_TRUE(queuedWithin(1));
    // More lines into the claimed file, which the companion still has open.
    companion.write("b,2\r\n");
    ASSERT_TRUE(queuedWithin(2));
    EXPECT_TRUE(fs::exists(Claimed()));
    companion.close();
    // A new billing file beside the claimed one, once that has settled: the claimed file
    // goes and the new one is claimed and read; then once more.
    std::size_t rows = 2;
    for (const std::string line : {"c,3\r\n", "d,4\r\n"}) {
        Advance(std::chrono::seconds(6));
        AppendBilling(line);
        ASSERT_TRUE(queuedWithin(++rows)) << line;
    }
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
    EXPECT_TRUE(billing.imports().active);
    billing.stop();
    // Stopped, the watch no longer imports.
    AppendBilling("e,5\r\n");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(billing.watchPassPending());
    EXPECT_EQ(QueueRows().size(), 4U);
}

// The companion as a process of its own, writing while the import ticks; the clock moves
// one interval a tick, so the settling time passes far faster than the writes.
class BillingCompanionTest : public BillingImportTest {
  protected:
    void RunCompanionWhileTicking(const std::string& mode, int count, int pauseMicros) {
        std::atomic<bool> done{false};
        testsupport::ProcessResult result;
        std::thread companion([&] {
            result = testsupport::RunProcess(
                BILLING_COMPANION,
                {Billing(), mode, "0", std::to_string(count), std::to_string(pauseMicros)}, {},
                std::chrono::seconds(60));
            done = true;
        });
        int ticks = 0;
        while (!done) {
            courier_->billing().tick();
            Advance(std::chrono::seconds(5));
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        companion.join();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        TickUntilBothGone();
        const std::vector<Pair> rows = QueueRows();
        const std::vector<Pair> expected = CompanionLines(0, count);
        // On a mismatch, say how: lines missing, queued twice, or out of order.
        std::map<Pair, int> seen;
        for (const Pair& row : rows) ++seen[row];
        int missing = 0, twice = 0;
        for (const Pair& line : expected) {
            const int n = seen.count(line) ? seen[line] : 0;
            missing += n == 0;
            twice += n > 1;
        }
        EXPECT_EQ(rows, expected) << ticks << " ticks; " << rows.size() << " rows, " << missing
                                  << " lines missing, " << twice << " queued more than once";
        EXPECT_TRUE(LogLines().empty());
    }
};

TEST_F(BillingCompanionTest, OpenAppendCloseCompanionDuringManyPasses) {
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE(pass);
        QueueSql("DELETE FROM FtpData");
        RunCompanionWhileTicking("close", 2000, 100);
    }
}

TEST_F(BillingCompanionTest, CompanionHoldingTheFileOpenAcrossTicks) {
    RunCompanionWhileTicking("hold", 200, 5000);
}

}  // namespace
}  // namespace couriertest
