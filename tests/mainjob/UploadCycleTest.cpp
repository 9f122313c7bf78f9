// Timer5, the upload cycle: every exit of a tick, giving a pair up at the third failed
// transfer, the queue rules and the success record, against a real server.
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <map>

#include "ServiceFixture.h"
#include "ftp/cFTP.h"
#include "service/Globals.h"
#include "store/Keys.h"
#include "support/Files.h"
#include "support/LegacyLocale.h"

namespace mainjob {
namespace {

using namespace std::chrono_literals;

// Bytes that an ASCII-mode transfer or a text-mode reader would change.
std::string BinaryContent(std::size_t size) {
    const std::string pattern("a\r\nb\nc\0d\r\xff", 10);
    std::string s;
    while (s.size() < size) s += pattern;
    s.resize(size);
    return s;
}

// Placeholders of the table: "$OK" an existing local file, "$GONE" a missing one,
// "$BAD" a remote name the server refuses (its folder does not exist).
struct ExitRow {
    const char* name;
    bool connected, running;
    Pair named;
    std::vector<Pair> queue;
    // Expected afterwards.
    bool timer5, timer4, uploading, connectedAfter;
    Pair namedAfter;
    std::string fileName;  // "sentinel" when untouched
    std::vector<Pair> queueAfter;
    std::string openConnection;  // "True" when untouched
    bool recorded;               // "MEMO" and "Kessa_sumLong" written
    std::vector<std::string> onServer;
};

// clang-format off
const ExitRow kExitRows[] = {
    // name, connected, running, named pair, queue,
    //   Timer5, Timer4, gUploading, gConnected, named pair after, "FileName", queue after,
    //   "FTP_OpenConnection", recorded, sent to the server
    {"RefusedNotConnected", false, false, {"$OK", "n.bin"}, {{"$OK", "q.bin"}},
        false, false, false, false, {"$OK", "n.bin"}, "sentinel", {{"$OK", "q.bin"}},
        "True", false, {}},
    {"RefusedTickRunning", true, true, {"$OK", "n.bin"}, {{"$OK", "q.bin"}},
        false, false, true, true, {"$OK", "n.bin"}, "sentinel", {{"$OK", "q.bin"}},
        "True", false, {}},
    {"NamedFileMissing", true, false, {"$GONE", "n.bin"}, {{"$OK", "q.bin"}},
        true, false, false, true, {"", ""}, "sentinel", {{"$OK", "q.bin"}},
        "True", false, {}},
    {"NamedPairSent", true, false, {"$OK", "n.bin"}, {{"$OK", "q.bin"}},
        true, false, false, true, {"", ""}, "", {{"$OK", "q.bin"}},
        "True", true, {"n.bin"}},
    {"NamedPairFailed", true, false, {"$OK", "$BAD"}, {{"$OK", "q.bin"}},
        false, true, false, false, {"$OK", "$BAD"}, "", {{"$OK", "q.bin"}},
        "False", false, {}},
    {"NamedPathOnlySpaces", true, false, {"   ", "n.bin"}, {},
        true, false, false, true, {"   ", "n.bin"}, "sentinel", {},
        "True", false, {}},
    {"QueueEmpty", true, false, {"", ""}, {},
        true, false, false, true, {"", ""}, "sentinel", {},
        "True", false, {}},
    {"QueuedFileMissing", true, false, {"", ""}, {{"$GONE", "q.bin"}, {"$OK", "r.bin"}},
        true, false, false, true, {"", ""}, "sentinel", {{"$OK", "r.bin"}},
        "True", false, {}},
    {"QueuedPairSent", true, false, {"", ""}, {{"$OK", "q.bin"}, {"$GONE", "r.bin"}},
        true, false, false, true, {"", ""}, "", {{"$GONE", "r.bin"}},
        "True", true, {"q.bin"}},
    {"QueuedPairFailed", true, false, {"", ""}, {{"$OK", "$BAD"}, {"$GONE", "r.bin"}},
        false, true, false, false, {"$OK", "$BAD"}, "", {{"$GONE", "r.bin"}},
        "False", false, {}},
};
// clang-format on

void PrintTo(const ExitRow& row, std::ostream* os) { *os << row.name; }

class UploadExitTest : public ServiceTest, public ::testing::WithParamInterface<ExitRow> {
  protected:
    std::string Resolve(const std::string& s) const {
        if (s == "$OK") return ok_;
        if (s == "$GONE") return localDir_ + "gone.bin";
        if (s == "$BAD") return "no-such-folder/x.bin";
        return s;
    }
    Pair Resolve(const Pair& p) const { return {Resolve(p.first), Resolve(p.second)}; }
    std::vector<Pair> Resolve(const std::vector<Pair>& rows) const {
        std::vector<Pair> out;
        for (const Pair& p : rows) out.push_back(Resolve(p));
        return out;
    }
    std::string ok_;
};

TEST_P(UploadExitTest, LeavesWhatTheExitTableSays) {
    const ExitRow& row = GetParam();
    ftptest::FtpServer server;
    const std::string content = BinaryContent(1000);
    ok_ = MakeLocalFile("ok.bin", content);
    if (row.connected) {
        Connect(server);
    } else {
        UseServer(server);
    }
    gUploading = row.running;
    SetNamedPair(Resolve(row.named.first), Resolve(row.named.second));
    for (const Pair& p : Resolve(row.queue)) Enqueue(p.first, p.second);
    SetFlag(keys::kFileName, "sentinel");
    SetFlag(keys::kConnectionState, "True");
    const QString stateBefore = State();

    form_->Timer5_Timer();

    EXPECT_EQ(form_->Timer5.isActive(), row.timer5);
    EXPECT_EQ(form_->Timer4.isActive(), row.timer4);
    EXPECT_EQ(gUploading, row.uploading);
    EXPECT_EQ(gConnected, row.connectedAfter);
    EXPECT_EQ(NamedPair(), Resolve(row.namedAfter));
    EXPECT_EQ(Flag(keys::kFileName), row.fileName);
    EXPECT_EQ(QueueRows(), Resolve(row.queueAfter));
    EXPECT_EQ(Flag(keys::kConnectionState), row.openConnection);
    EXPECT_EQ(!Flag(keys::kMemo).empty(), row.recorded);
    EXPECT_EQ(Flag(keys::kTotal), row.recorded ? "1" : "");
    for (const std::string& remote : row.onServer)
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + remote), content) << remote;
    EXPECT_TRUE(LogLines().empty());
    EXPECT_FALSE(form_->pb->isVisibleTo(form_) && row.fileName.empty());
    if (row.openConnection == "False") {
        EXPECT_FALSE(form_->Label2->text().isEmpty());
        EXPECT_EQ(form_->Label2->toolTip(), form_->Label2->text());
        // Only a failed named pair puts the connecting text in the state line.
        EXPECT_EQ(State(), row.named.first.empty() ? stateBefore : form_->Str(430));
    }
    if (row.recorded) {
        EXPECT_TRUE(form_->Label2->text().startsWith("Upload complete in "));
    }
}

INSTANTIATE_TEST_SUITE_P(Exits, UploadExitTest, ::testing::ValuesIn(kExitRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps: 'F' the named pair fails, 'Q' a queued pair fails, 'S' another pair is sent.
struct GiveUpRow {
    const char* name;
    std::string steps;
    std::vector<int> failuresAfter;  // gUploadFailures after each step
    std::vector<bool> keysHeld;      // named-pair keys still hold a pair after each step
};

void PrintTo(const GiveUpRow& row, std::ostream* os) { *os << row.name; }

class GiveUpTest : public ServiceTest, public ::testing::WithParamInterface<GiveUpRow> {};

TEST_P(GiveUpTest, PairIsGivenUpAtTheThirdFailedTransfer) {
    const GiveUpRow& row = GetParam();
    ftptest::FtpServer server;
    const std::string local = MakeLocalFile("p.bin", "payload");
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        SCOPED_TRACE(i);
        Connect(server);
        const char step = row.steps[i];
        if (step == 'S') SetNamedPair(local, "good.bin");
        if (step == 'F' && NamedPair().first.empty()) SetNamedPair(local, "no-such/p.bin");
        if (step == 'Q') {
            SetNamedPair("", "");
            Enqueue(local, "no-such/q.bin");
        }
        form_->Timer5_Timer();
        EXPECT_EQ(gUploadFailures, row.failuresAfter[i]);
        EXPECT_EQ(!NamedPair().first.empty(), row.keysHeld[i]);
        EXPECT_EQ(form_->Timer4.isActive(), step != 'S');
    }
}

const GiveUpRow kGiveUpRows[] = {
    {"ThreeFailures", "FFF", {1, 2, 0}, {true, true, false}},
    {"SuccessBetween", "FFSF", {1, 2, 2, 0}, {true, true, false, false}},
    {"QueuedFailuresCount", "QFQ", {1, 2, 0}, {true, true, false}},
    {"CountStartsAgain", "FFFFF", {1, 2, 0, 1, 2}, {true, true, false, true, true}},
};
INSTANTIATE_TEST_SUITE_P(Sequences, GiveUpTest, ::testing::ValuesIn(kGiveUpRows),
                         [](const auto& info) { return std::string(info.param.name); });

class UploadCycleTest : public ServiceTest {};

TEST_F(UploadCycleTest, RowsOfTheSameLocalPathGoTogether) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("same.bin", "same");
    Enqueue(local, "first.bin");
    Enqueue(local, "second.bin");
    form_->Timer5_Timer();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/first.bin"), "same");
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/second.bin"));
}

// Rows another program wrote with a Null local path read as empty text; removing them by
// that text must take them, or the head never moves and nothing behind it is ever sent.
TEST_F(UploadCycleTest, NullLocalPathAtTheHeadDoesNotBlockTheQueue) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("behind.bin", "behind");
    QueueSql("INSERT INTO FtpData (oldData, nowData) VALUES (NULL, 'null.bin')");
    Enqueue(local, "behind.bin");
    form_->Timer5_Timer();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{local, "behind.bin"}}));
    ASSERT_TRUE(form_->Timer5.isActive());
    form_->Timer5_Timer();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/behind.bin"), "behind");
    EXPECT_TRUE(QueueRows().empty());
}

// Held as UTF-8 in the store and the queue, a path names its file in the locale's
// character set: in a Latin-1 locale "café" is the bytes caf\xe9 on disk.
TEST_F(UploadCycleTest, NonAsciiPathsAreFoundInALegacyLocale) {
    std::filesystem::create_directories(tempDir_ + "/locale");
    const testsupport::LegacyLocale locale(tempDir_ + "/locale", "en_US", "ISO-8859-1");
    if (!locale.available()) GTEST_SKIP() << "cannot build a Latin-1 locale here";
    ftptest::FtpServer server;
    Connect(server);
    const std::string billed = MakeLocalFile("caf\xe9.bin", "billed");
    const std::string named = MakeLocalFile("na\xefve.bin", "named");
    testsupport::WriteFileBytes(appDir_ + "CallBill.txt", billed + ",billed.bin\r\n");
    form_->TimerFile_Timer();
    ASSERT_EQ(QueueRows(), (std::vector<Pair>{{localDir_ + "caf\xc3\xa9.bin", "billed.bin"}}));
    form_->Timer5_Timer();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/billed.bin"), "billed");
    EXPECT_TRUE(QueueRows().empty());
    SetNamedPair(localDir_ + "na\xc3\xafve.bin", "named.bin");
    form_->Timer5_Timer();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/named.bin"), "named");
    EXPECT_EQ(Flag(keys::kTotal), "2");
}

TEST_F(UploadCycleTest, QueuedPathWithSurroundingSpacesIsSentAndRemovedAsStored) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("spaced.bin", "spaced");
    Enqueue("  " + local + " ", " remote.bin ");
    Enqueue("other", "x");
    form_->Timer5_Timer();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/remote.bin"), "spaced");
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"other", "x"}}));
    EXPECT_EQ(Flag(keys::kTotal), "1");
}

TEST_F(UploadCycleTest, SuccessRecordFormatsTheTotal) {
    struct Row {
        double before;
        QString shown;
        std::string saved;
    };
    const std::vector<Row> rows = {
        {0, "0001", "1"}, {6, "0007", "7"}, {9999, "10000", "10000"}, {123455, "123456", "123456"}};
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("t.bin", "t");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.saved);
        gUploadTotal = row.before;
        SetNamedPair(local, "t.bin");
        form_->Timer5_Timer();
        const QString expected =
            "Time:" + QString::fromStdString(clk::FormatDateTime(Now())) + " Total:" + row.shown;
        EXPECT_EQ(form_->Label3[1]->text(), expected);
        EXPECT_EQ(QString::fromStdString(Flag(keys::kMemo)), expected);
        EXPECT_EQ(Flag(keys::kTotal), row.saved);
    }
}

TEST_F(UploadCycleTest, CompletionMessageUsesTheLocaleSeparators) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("slow.bin", BinaryContent(600));
    // The transfer "takes" 1234.5 s on the injected clock.
    auto progress = form_->mFTP->FileTransferProgress;
    form_->mFTP->FileTransferProgress = [&](int32_t& current, int32_t& total) {
        if (current == total) Advance(1234500ms);
        progress(current, total);
    };
    SetNamedPair(local, "slow.bin");
    form_->Timer5_Timer();
    EXPECT_EQ(form_->Label2->text(), "Upload complete in 1,234.50 seconds.");
    EXPECT_EQ(Flag(keys::kCurrentBytes), "600");
}

TEST_F(UploadCycleTest, TickDuringATransferIsRefusedAndTheCycleGoesOn) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("long.bin", BinaryContent(255 * 40));
    auto progress = form_->mFTP->FileTransferProgress;
    int refused = 0;
    form_->mFTP->FileTransferProgress = [&](int32_t& current, int32_t& total) {
        progress(current, total);
        if (current != 255 * 20) return;
        // The companion's request arrives mid-transfer and its tick runs inside the yield.
        form_->Timer5.start();
        form_->Timer5_Timer();
        refused += !form_->Timer5.isActive() && gUploading;
    };
    SetNamedPair(local, "long.bin");
    form_->Timer5_Timer();
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(form_->Timer5.isActive());
    EXPECT_EQ(Flag(keys::kTotal), "1");
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/long.bin"), BinaryContent(255 * 40));
}

// The transfer yields, so the companion can name its next file while one is being sent.
// The end of that transfer must leave the new request in the keys, and a queued pair
// whose retry the keys can no longer hold stays in the queue.
TEST_F(UploadCycleTest, FileNamedDuringATransferIsNotLost) {
    struct Row {
        const char* name;
        bool queued;     // the pair being sent comes from the queue, else from the keys
        bool fails;      // its transfer fails (its remote folder does not exist)
        bool rowsAfter;  // its queue row is still there afterwards
    };
    const std::vector<Row> rows = {
        {"named pair sent", false, false, false},
        {"queued pair sent", true, false, false},
        {"queued pair failed", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ftptest::FtpServer server;
        Connect(server);
        SetNamedPair("", "");
        QueueSql("DELETE FROM FtpData");
        const std::string first = MakeLocalFile("first.bin", "first");
        const std::string next = MakeLocalFile("next.bin", "next");
        const std::string remote = row.fails ? "later/first.bin" : "first.bin";
        if (row.queued) {
            Enqueue(first, remote);
        } else {
            SetNamedPair(first, remote);
        }
        bool named = false;
        QTimer::singleShot(0, [&] {
            SetNamedPair(next, "next.bin");
            named = true;
        });
        form_->Timer5_Timer();
        ASSERT_TRUE(named) << "the companion's write did not run inside the transfer";
        EXPECT_EQ(NamedPair(), Pair(next, "next.bin"));
        const std::vector<Pair> rowsLeft = {{first, remote}};
        EXPECT_EQ(QueueRows(), row.rowsAfter ? rowsLeft : std::vector<Pair>{});
        // Both files arrive in the end, the new request first.
        std::filesystem::create_directory(server.root() + "/later");
        if (row.fails) Connect(server);
        form_->Timer5_Timer();
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/next.bin"), "next");
        form_->Timer5_Timer();
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + remote), "first");
        EXPECT_TRUE(QueueRows().empty());
        EXPECT_EQ(NamedPair(), Pair("", ""));
    }
}

TEST_F(UploadCycleTest, FailedQueuedPairIsSentFromTheKeysAfterTheReconnect) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("q.bin", "queued");
    Enqueue(local, "later/q.bin");  // its folder does not exist yet: STOR fails
    form_->Timer5_Timer();
    ASSERT_TRUE(form_->Timer4.isActive());
    ASSERT_TRUE(QueueRows().empty());
    std::filesystem::create_directory(server.root() + "/later");
    Connect(server);
    form_->Timer5_Timer();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/later/q.bin"), "queued");
    EXPECT_EQ(NamedPair(), Pair("", ""));
    EXPECT_EQ(gUploadFailures, 1);  // a success does not reset the count
}

TEST_F(UploadCycleTest, TrappedFailureLogsTheValuesReached) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("q.bin", "q");
    Enqueue(local, "q.bin");
    QueueSql(
        "CREATE TRIGGER refuse BEFORE DELETE ON FtpData "
        "BEGIN SELECT RAISE(ABORT, 'queue is read-only'); END;");
    form_->Timer5_Timer();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("queue is read-only"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Timer5--strOldData = " + local + "---strNewData=q.bin"))
        << lines[0];
    EXPECT_FALSE(form_->Timer5.isActive());
    EXPECT_FALSE(form_->Timer4.isActive());
    EXPECT_FALSE(gUploading);
    // Nothing is rolled back: the file was sent and recorded.
    EXPECT_EQ(Flag(keys::kTotal), "1");
    // The session is still open, so no connect will arm the cycle again: it comes back by
    // itself a while later, and the row left behind goes out.
    ASSERT_TRUE(form_->mTimer5Retry.isActive());
    EXPECT_GE(form_->mTimer5Retry.interval(), 10000);
    QueueSql("DROP TRIGGER refuse");
    form_->mTimer5Retry_Timer();
    ASSERT_TRUE(form_->Timer5.isActive());
    form_->Timer5_Timer();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(Flag(keys::kTotal), "2");
    EXPECT_EQ(LogLines().size(), 1u);
}

// The retry arms nothing where the cycle already has its road back.
TEST_F(UploadCycleTest, RetryAfterATrapLeavesARunningOrHandedOverCycleAlone) {
    ftptest::FtpServer server;
    Connect(server);
    form_->Timer5.stop();
    gUploading = true;  // a tick is running
    form_->mTimer5Retry_Timer();
    EXPECT_FALSE(form_->Timer5.isActive());
    gUploading = false;
    form_->Timer4.start();  // a failed transfer handed over to the connection manager
    form_->mTimer5Retry_Timer();
    EXPECT_FALSE(form_->Timer5.isActive());
}

TEST_F(UploadCycleTest, StoreFailureBeforeReadingLogsEmptyValues) {
    ftptest::FtpServer server;
    Connect(server);
    BreakStore();
    form_->Timer5_Timer();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Timer5--strOldData = ---strNewData=")) << lines[0];
    EXPECT_FALSE(form_->Timer5.isActive());
    EXPECT_FALSE(gUploading);
}

TEST_F(UploadCycleTest, ExitOrderDuringTheTransferLeavesThePairForTheNextRun) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("big.bin", BinaryContent(255 * 400));
    auto progress = form_->mFTP->FileTransferProgress;
    form_->mFTP->FileTransferProgress = [&](int32_t& current, int32_t& total) {
        progress(current, total);
        // What Timer1 does inside the yield when the companion orders the exit.
        if (current == 255 * 10 && !form_->Unloaded()) form_->UnloadWindow(0);
    };
    SetNamedPair(local, "big.bin");
    form_->Timer5_Timer();
    EXPECT_TRUE(form_->Unloaded());
    EXPECT_EQ(form_->ExitCode(), 0);
    EXPECT_EQ(NamedPair(), Pair(local, "big.bin"));
    EXPECT_EQ(Flag(keys::kFileName), "");
    EXPECT_EQ(Flag(keys::kTotal), "");
    EXPECT_EQ(gUploadFailures, 0);
}

// "Date" is written in the locale's own date form; in the store it is text like every other
// value, whatever the locale's character set: a Japanese date in EUC-JP still reads back as
// UTF-8.
TEST_F(UploadCycleTest, DateStampIsStoreTextInALegacyLocale) {
    std::filesystem::create_directories(tempDir_ + "/locale");
    const testsupport::LegacyLocale locale(tempDir_ + "/locale", "ja_JP", "EUC-JP");
    if (!locale.available()) GTEST_SKIP() << "cannot build an EUC-JP locale here";
    form_->UnloadWindow(0);
    const std::string date = Flag(keys::kDate);
    EXPECT_NE(date.find("\xe5\xb9\xb4"), std::string::npos) << date;  // the year's sign
    EXPECT_TRUE(QString::fromUtf8(date).toUtf8().toStdString() == date) << date;
}

}  // namespace
}  // namespace mainjob
