// The upload cycle: every exit of a tick, giving a pair up, the queue rules and the
// success record, against a real server.
#include <QTimer>
#include <map>
#include <optional>

#include "SandboxFixture.h"
#include "ftp/Client.h"
#include "store/Keys.h"
#include "support/Files.h"
#include "support/LegacyLocale.h"

namespace couriertest {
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
    bool tickArmed, attemptsArmed, uploading, connectedAfter;
    Pair namedAfter;
    std::string fileName;  // "sentinel" when untouched
    std::vector<Pair> queueAfter;
    std::string openConnection;  // "True" when untouched
    bool recorded;               // "MEMO" and "Kessa_sumLong" written
    std::vector<std::string> onServer;
    std::vector<Pair> givenUp;  // in FtpFailed, with its reason, after 0 attempts
};

// clang-format off
const ExitRow kExitRows[] = {
    // name, connected, running, named pair, queue,
    //   tick armed, attempts armed, uploading, connected, named pair after, "FileName", queue after,
    //   "FTP_OpenConnection", recorded, sent to the server
    {"RefusedNotConnected", false, false, {"$OK", "n.bin"}, {{"$OK", "q.bin"}},
        false, false, false, false, {"$OK", "n.bin"}, "sentinel", {{"$OK", "q.bin"}},
        "True", false, {}, {}},
    {"RefusedTickRunning", true, true, {"$OK", "n.bin"}, {{"$OK", "q.bin"}},
        false, false, true, true, {"$OK", "n.bin"}, "sentinel", {{"$OK", "q.bin"}},
        "True", false, {}, {}},
    {"NamedFileMissing", true, false, {"$GONE", "n.bin"}, {{"$OK", "q.bin"}},
        true, false, false, true, {"", ""}, "sentinel", {{"$OK", "q.bin"}},
        "True", false, {}, {{"$GONE", "n.bin"}}},
    {"NamedPairSent", true, false, {"$OK", "n.bin"}, {{"$OK", "q.bin"}},
        true, false, false, true, {"", ""}, "", {{"$OK", "q.bin"}},
        "True", true, {"n.bin"}, {}},
    {"NamedPairFailed", true, false, {"$OK", "$BAD"}, {{"$OK", "q.bin"}},
        false, true, false, false, {"$OK", "$BAD"}, "", {{"$OK", "q.bin"}},
        "False", false, {}, {}},
    {"NamedPathOnlySpaces", true, false, {"   ", "n.bin"}, {},
        true, false, false, true, {"   ", "n.bin"}, "sentinel", {},
        "True", false, {}, {}},
    {"QueueEmpty", true, false, {"", ""}, {},
        true, false, false, true, {"", ""}, "sentinel", {},
        "True", false, {}, {}},
    {"QueuedFileMissing", true, false, {"", ""}, {{"$GONE", "q.bin"}, {"$OK", "r.bin"}},
        true, false, false, true, {"", ""}, "sentinel", {{"$OK", "r.bin"}},
        "True", false, {}, {{"$GONE", "q.bin"}}},
    {"QueuedFolder", true, false, {"", ""}, {{"$DIR", "d.bin"}},
        true, false, false, true, {"", ""}, "sentinel", {},
        "True", false, {}, {{"$DIR", "d.bin"}}},
    {"QueuedPairSent", true, false, {"", ""}, {{"$OK", "q.bin"}, {"$GONE", "r.bin"}},
        true, false, false, true, {"", ""}, "", {{"$GONE", "r.bin"}},
        "True", true, {"q.bin"}, {}},
    {"QueuedPairFailed", true, false, {"", ""}, {{"$OK", "$BAD"}, {"$GONE", "r.bin"}},
        false, true, false, false, {"", ""}, "", {{"$GONE", "r.bin"}, {"$OK", "$BAD"}},
        "False", false, {}, {}},
};
// clang-format on

void PrintTo(const ExitRow& row, std::ostream* os) { *os << row.name; }

class UploadExitTest : public SandboxTest, public ::testing::WithParamInterface<ExitRow> {
  protected:
    std::string Resolve(const std::string& s) const {
        if (s == "$OK") return ok_;
        if (s == "$GONE") return localDir_ + "gone.bin";
        if (s == "$DIR") return localDir_;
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
    std::optional<courier::UploadCycle::RunningTick> running;
    if (row.running) running.emplace(courier_->upload().holdTickForTesting());
    SetNamedPair(Resolve(row.named.first), Resolve(row.named.second));
    for (const Pair& p : Resolve(row.queue)) Enqueue(p.first, p.second);
    SetFlag(keys::kFileName, "sentinel");
    SetFlag(keys::kConnectionState, "True");

    courier_->upload().tick();

    EXPECT_EQ(courier_->upload().nextTick().active, row.tickArmed);
    EXPECT_EQ(courier_->connection().reconnecting(), row.attemptsArmed);
    EXPECT_EQ(courier_->upload().uploading(), row.uploading);
    EXPECT_EQ(courier_->connection().connected(), row.connectedAfter);
    EXPECT_EQ(NamedPair(), Resolve(row.namedAfter));
    EXPECT_EQ(Flag(keys::kFileName), row.fileName);
    EXPECT_EQ(QueueRows(), Resolve(row.queueAfter));
    EXPECT_EQ(Flag(keys::kConnectionState), row.openConnection);
    EXPECT_EQ(!Flag(keys::kMemo).empty(), row.recorded);
    EXPECT_EQ(Flag(keys::kTotal), row.recorded ? "1" : "");
    for (const std::string& remote : row.onServer)
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + remote), content) << remote;
    EXPECT_EQ(ServerFiles(server).size(), row.onServer.size());  // no partial file left
    // A file that is not there is not dropped unseen: it is listed, with why.
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), row.givenUp.size());
    for (size_t i = 0; i < failed.size(); ++i) {
        const Pair pair = Resolve(row.givenUp[i]);
        EXPECT_EQ(failed[i][0], pair.first);
        EXPECT_EQ(failed[i][1], pair.second);
        EXPECT_EQ(failed[i][2], "0");
        EXPECT_EQ(failed[i][3],
                  row.givenUp[i].first == "$DIR"
                      ? "Not a regular file: " + pair.first + " (a folder)"
                      : "File not found: " + pair.first + " (No such file or directory)");
    }
    EXPECT_EQ(LogLines().size(), row.givenUp.size());
    EXPECT_FALSE(Shown().progressShown && row.fileName.empty());
    if (row.openConnection == "False") {
        EXPECT_FALSE(Shown().statusLine.isEmpty());
        EXPECT_EQ(Shown().statusTip, Shown().statusLine);
        // The session is gone: the state line no longer says connected.
        EXPECT_EQ(State(), courier_->text(courier::Str::Connecting));
    }
    if (row.recorded) {
        EXPECT_TRUE(Shown().statusLine.startsWith("Sent in "));
    }
}

INSTANTIATE_TEST_SUITE_P(Exits, UploadExitTest, ::testing::ValuesIn(kExitRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps on one pair A ("a-..."): 'R' the server refuses it for good (550), 'T' it fails
// for a reason that says nothing about the file (451); 'D' a day passes. Ten minutes pass
// before every step, so that a failed pair is due again.
struct GiveUpRow {
    const char* name;
    std::string steps;
    std::vector<int> attemptsAfter;  // failed transfers counted for A
    int givenUpAtStep;               // the step after which A is in FtpFailed; -1 never
};

void PrintTo(const GiveUpRow& row, std::ostream* os) { *os << row.name; }

class GiveUpTest : public SandboxTest, public ::testing::WithParamInterface<GiveUpRow> {};

TEST_P(GiveUpTest, PairIsGivenUpOnlyAfterItsOwnFailures) {
    const GiveUpRow& row = GetParam();
    ftptest::FtpServer server({.args = {"--refuse-stor", "r-=550", "--refuse-stor", "t-=451"}});
    const std::string local = MakeLocalFile("a.bin", "payload");
    // The server's fault turns on the remote name; a row uses one kind for A.
    const std::string remoteOfA = row.steps.find('R') != std::string::npos ? "r-a.bin" : "t-a.bin";
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const char step = row.steps[i];
        Advance(std::chrono::minutes(10));
        if (step == 'D') {
            Advance(std::chrono::hours(24));
        } else {
            Connect(server);
            SetNamedPair(local, remoteOfA);
            courier_->upload().tick();
            EXPECT_TRUE(courier_->connection().reconnecting());
        }
        EXPECT_EQ(courier_->upload().attemptsOf({local, remoteOfA}), row.attemptsAfter[i]);
        const bool givenUp = row.givenUpAtStep >= 0 && i >= std::size_t(row.givenUpAtStep);
        EXPECT_EQ(FailedRows().size(), givenUp ? 1u : 0u);
    }
}

const GiveUpRow kGiveUpRows[] = {
    {"ThirdRefusalGivesUp", "RRR", {1, 2, 0}, 2},
    // Thirty transient failures in five hours: still tried; a day later, given up.
    {"TransientFailuresGiveUpOnlyAfterADay",
     std::string(30, 'T') + "DT",
     {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 30, 0},
     31},
};
INSTANTIATE_TEST_SUITE_P(Sequences, GiveUpTest, ::testing::ValuesIn(kGiveUpRows),
                         [](const auto& info) { return std::string(info.param.name); });

class UploadCycleTest : public SandboxTest {};

// While work waits, the next tick runs as soon as the event loop is free; once nothing
// waits, the cycle looks again a second later. A failed transfer hands over to the
// connection manager instead.
TEST_F(UploadCycleTest, NextTickComesAtOnceWhileWorkWaits) {
    struct Row {
        const char* name;
        Pair named;
        std::vector<Pair> queue;
        bool armed;
        int interval;  // ms, when armed
    };
    const Row rows[] = {
        {"NamedSentQueueWaits", {"$OK", "n.bin"}, {{"$OK", "q.bin"}}, true, 0},
        {"NamedSentNothingWaits", {"$OK", "n.bin"}, {}, true, 1000},
        {"QueuedSentMoreQueued", {"", ""}, {{"$OK", "q.bin"}, {"$OK2", "r.bin"}}, true, 0},
        {"LastQueuedSent", {"", ""}, {{"$OK", "q.bin"}}, true, 1000},
        {"NamedMissingQueueWaits", {"$GONE", "n.bin"}, {{"$OK", "q.bin"}}, true, 0},
        {"QueuedMissingMoreQueued", {"", ""}, {{"$GONE", "q.bin"}, {"$OK", "r.bin"}}, true, 0},
        {"QueueEmpty", {"", ""}, {}, true, 1000},
        {"QueuedFailedMoreQueued", {"", ""}, {{"$OK", "$BAD"}, {"$OK2", "r.bin"}}, false, 0},
    };
    ftptest::FtpServer server;
    const std::string ok = MakeLocalFile("ok.bin", BinaryContent(1000));
    const std::string ok2 = MakeLocalFile("ok2.bin", BinaryContent(500));
    const auto resolve = [&](const std::string& s) -> std::string {
        if (s == "$OK") return ok;
        if (s == "$OK2") return ok2;
        if (s == "$GONE") return localDir_ + "gone.bin";
        if (s == "$BAD") return "no-such-folder/x.bin";
        return s;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QueueSql("DELETE FROM FtpData");
        if (!courier_->connection().connected()) Connect(server);
        SetNamedPair(resolve(row.named.first), resolve(row.named.second));
        for (const Pair& p : row.queue) Enqueue(resolve(p.first), resolve(p.second));

        courier_->upload().tick();

        EXPECT_EQ(courier_->upload().nextTick().active, row.armed);
        if (row.armed) {
            EXPECT_EQ(courier_->upload().nextTick().intervalMs, row.interval);
        }
        courier_->upload().disarm();
        courier_->connection().stop();
    }
}

// One recording sent under two names arrives under both: a send removes only its pair.
TEST_F(UploadCycleTest, OneLocalPathUnderTwoNamesArrivesUnderBoth) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("same.bin", "same");
    Enqueue(local, "first.bin");
    Enqueue(local, "second.bin");
    courier_->upload().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{local, "second.bin"}}));
    courier_->upload().tick();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/first.bin"), "same");
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/second.bin"), "same");
    EXPECT_EQ(Flag(keys::kTotal), "2");
}

// Rows another program wrote with a Null local path read as empty text; removing them by
// that text must take them, or the head never moves and nothing behind it is ever sent.
TEST_F(UploadCycleTest, NullLocalPathAtTheHeadDoesNotBlockTheQueue) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("behind.bin", "behind");
    QueueSql("INSERT INTO FtpData (oldData, nowData) VALUES (NULL, 'null.bin')");
    Enqueue(local, "behind.bin");
    courier_->upload().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{local, "behind.bin"}}));
    ASSERT_TRUE(courier_->upload().nextTick().active);
    courier_->upload().tick();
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
    courier_->billing().tick();
    ASSERT_EQ(QueueRows(), (std::vector<Pair>{{localDir_ + "caf\xc3\xa9.bin", "billed.bin"}}));
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/billed.bin"), "billed");
    EXPECT_TRUE(QueueRows().empty());
    SetNamedPair(localDir_ + "na\xc3\xafve.bin", "named.bin");
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/named.bin"), "named");
    EXPECT_EQ(Flag(keys::kTotal), "2");
}

// The server gets a billing line's remote name as the bytes the companion wrote, whatever
// the locale makes of them: "up\xff.wav" is not sent as the UTF-8 of "up\u00ff.wav".
TEST_F(UploadCycleTest, RemoteNamesAreSentAsTheCompanionWroteThem) {
    std::filesystem::create_directories(tempDir_ + "/locale");
    const testsupport::LegacyLocale locale(tempDir_ + "/locale", "en_US", "ISO-8859-1");
    if (!locale.available()) GTEST_SKIP() << "cannot build a Latin-1 locale here";
    ftptest::FtpServer server({.args = {"--name-bytes"}});
    Connect(server);
    const std::string local = MakeLocalFile("caf\xe9.bin", "billed");
    testsupport::WriteFileBytes(appDir_ + "CallBill.txt", local + ",up\xff.wav\r\n");
    courier_->billing().tick();
    ASSERT_EQ(QueueRows(), (std::vector<Pair>{{localDir_ + "caf\xc3\xa9.bin", "up\xff.wav"}}));
    courier_->upload().tick();
    EXPECT_EQ(ServerFiles(server), std::vector<std::string>{"up\xff.wav"});
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/up\xff.wav"), "billed");
}

// The FTP client names a local file by its bytes on disk; in a Latin-1 locale the status
// line, the last error and the activity log still show "café", not a replacement sign.
TEST_F(UploadCycleTest, LocalFailureTextsShowNonAsciiPathsInALegacyLocale) {
    std::filesystem::create_directories(tempDir_ + "/locale");
    const testsupport::LegacyLocale locale(tempDir_ + "/locale", "en_US", "ISO-8859-1");
    if (!locale.available()) GTEST_SKIP() << "cannot build a Latin-1 locale here";
    ftptest::FtpServer server;
    Connect(server);
    const std::string onDisk = MakeLocalFile("caf\xe9.bin", BinaryContent(255 * 8));
    const std::string path = localDir_ + "caf\xc3\xa9.bin";  // as the store holds it

    // Changed while it is sent: the status line says so.
    auto progress = courier_->session()->GetProgressHandler();
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        if (current == 255 * 2) testsupport::WriteFileBytes(onDisk, BinaryContent(255 * 9));
    });
    SetNamedPair(path, "changed.bin");
    courier_->upload().tick();
    EXPECT_EQ(Shown().statusLine.toStdString(), "File changed while it was sent: " + path);
    courier_->session()->SetProgressHandler(progress);

    // Gone by its turn: given up, with the path shown as text in the activity log.
    const std::string gone = localDir_ + "na\xc3\xafve.bin";
    SetNamedPair(gone, "gone.bin");
    Advance(1s);
    courier_->upload().tick();  // the changed file, held still now, goes first
    courier_->upload().tick();
    const auto lines = ActivityLines();
    ASSERT_FALSE(lines.empty());
    const std::string reason = "File not found: " + gone + " (No such file or directory)";
    EXPECT_EQ(lines.back(), "Gave up " + gone + " as gone.bin after 0 failed attempts: " + reason);
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][3], reason);
}

TEST_F(UploadCycleTest, QueuedPathWithSurroundingSpacesIsSentAndRemovedAsStored) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("spaced.bin", "spaced");
    Enqueue("  " + local + " ", " remote.bin ");
    Enqueue("other", "x");
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/remote.bin"), "spaced");
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"other", "x"}}));
    EXPECT_EQ(Flag(keys::kTotal), "1");
}

TEST_F(UploadCycleTest, SuccessRecordFormatsTheTotal) {
    struct Row {
        int64_t before;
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
        // What the last run left: its last transfer and total.
        SetFlag(keys::kMemo, "Time:2026-01-01 00:00:00 Total:" + std::to_string(row.before));
        SetFlag(keys::kTotal, std::to_string(row.before));
        courier_->upload().restoreLastTransfer();
        SetNamedPair(local, "t.bin");
        courier_->upload().tick();
        const QString expected =
            "Time:" + QString::fromStdString(clk::FormatDateTime(Now())) + " Total:" + row.shown;
        EXPECT_EQ(QString::fromStdString(Flag(keys::kMemo)), expected);
        EXPECT_EQ(Flag(keys::kTotal), row.saved);
    }
}

// The window's last transfer line says in words what arrived, when, and how many files
// today. It comes from the queue database, so a restart shows it as well, and a new day
// starts the count again. "MEMO" stays as the companion reads it.
TEST_F(UploadCycleTest, LastTransferInWordsCountsTheFilesOfTheDay) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("call.wav", "call");
    const auto time = [&] { return QString::fromStdString(clk::FormatDateTime(Now()).substr(11)); };
    for (const char* name : {"call-16.wav", "call-17.wav"}) {
        Enqueue(local, name);
        courier_->upload().tick();
    }
    const QString twoToday = "Last transfer: call-17.wav at " + time() + "; 2 files sent today";
    EXPECT_EQ(Shown().lastTransferLine, twoToday);
    EXPECT_EQ(Flag(keys::kMemo).rfind("Time:", 0), 0u) << Flag(keys::kMemo);
    courier_->upload().showLastTransfer();  // as start-up reads it
    EXPECT_EQ(Shown().lastTransferLine, twoToday);

    // The next day: an idle tick shows the time with its day, and nothing sent today.
    const std::string sentAt = clk::FormatDateTime(Now());
    Advance(std::chrono::hours(24));
    courier_->upload().tick();
    EXPECT_EQ(Shown().lastTransferLine.toStdString(),
              "Last transfer: call-17.wav at " + sentAt + "; 0 files sent today");
    Enqueue(local, "call-18.wav");
    courier_->upload().tick();
    EXPECT_EQ(Shown().lastTransferLine,
              "Last transfer: call-18.wav at " + time() + "; 1 file sent today");
}

TEST_F(UploadCycleTest, CompletionMessageUsesTheLocaleSeparators) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("slow.bin", BinaryContent(600));
    // The transfer "takes" 1234.5 s on the monotonic clock, while the wall clock is set
    // back an hour in the middle of it: the time taken is the monotonic one.
    clk::SteadyPoint steady = clk::SteadyNow();
    const testsupport::TestSteadyClock steadyClock([&] { return steady; });
    auto progress = courier_->session()->GetProgressHandler();
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        if (current == total) {
            steady += 1234500ms;
            Advance(-std::chrono::hours(1));
        }
        progress(current, total);
    });
    SetNamedPair(local, "slow.bin");
    courier_->upload().tick();
    EXPECT_EQ(Shown().statusLine, "Sent in 1,234.50 s");
    EXPECT_EQ(Flag(keys::kCurrentBytes), "600");
}

// A slow server with a small receive window: most of what the client has handed over
// waits in its own send queue. The bar and the "Sending" line show only what the server
// acknowledged, the companion's byte count what was handed over; at the end the bar is full.
TEST_F(UploadCycleTest, ProgressFollowsTheBytesTheServerAcknowledged) {
    ftptest::FtpServer server(
        {.args = {"--paced-upload-rate", "1048576", "--data-rcvbuf", "4096"}});
    Connect(server);
    constexpr int32_t kSize = 3 << 20;
    const std::string content = BinaryContent(kSize);
    const std::string local = MakeLocalFile("big.bin", content);
    struct Sample {
        int64_t written;
        int64_t unacknowledged, shownBytes;
        int64_t bar;
        QString line;
    };
    std::vector<Sample> samples;
    auto progress = courier_->session()->GetProgressHandler();
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        samples.push_back({current, courier_->session()->UnacknowledgedBytes(),
                           Shown().transfer.sentBytes, Shown().progressValue, Shown().statusLine});
    });
    SetNamedPair(local, "big.bin");
    courier_->upload().tick();

    ASSERT_EQ(Flag(keys::kTotal), "1") << Shown().statusLine.toStdString();
    ASSERT_FALSE(samples.empty());
    int64_t mostUnacknowledged = 0;
    std::string firstAhead;  // the first sample that shows more than was acknowledged
    for (const Sample& sample : samples) {
        mostUnacknowledged = std::max(mostUnacknowledged, sample.unacknowledged);
        const int64_t acknowledged = sample.written - sample.unacknowledged;
        if (firstAhead.empty() && (sample.unacknowledged > sample.written ||
                                   sample.bar > acknowledged || sample.shownBytes > acknowledged)) {
            firstAhead = "written " + std::to_string(sample.written) + ", unacknowledged " +
                         std::to_string(sample.unacknowledged) + ", bar " +
                         std::to_string(sample.bar) + ", shown " +
                         std::to_string(sample.shownBytes);
        }
    }
    EXPECT_EQ(firstAhead, "");
    // The situation of the test: far more was queued than the bar showed.
    EXPECT_GE(mostUnacknowledged, 256 * 1024);
    // The last chunk's line comes at once, with the acknowledged part of the 3.1 MB.
    const Sample& last = samples.back();
    EXPECT_EQ(last.written, kSize);
    EXPECT_GT(last.unacknowledged, 0);
    const QString confirmed =
        QString::number(static_cast<double>(last.written - last.unacknowledged) / 1e6, 'f', 1);
    EXPECT_TRUE(last.line.startsWith("Sending big.bin (" + confirmed + " of 3.1 MB, "))
        << last.line.toStdString();
    EXPECT_EQ(Shown().progressValue, kSize);
    EXPECT_EQ(Flag(keys::kCurrentBytes), std::to_string(kSize));
    EXPECT_TRUE(testsupport::ReadFileBytes(server.root() + "/big.bin") == content);
}

TEST_F(UploadCycleTest, TickDuringATransferIsRefusedAndTheCycleGoesOn) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("long.bin", BinaryContent(255 * 40));
    auto progress = courier_->session()->GetProgressHandler();
    int refused = 0;
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        if (current != 255 * 20) return;
        // The companion's request arrives mid-transfer and its tick runs inside the yield.
        courier_->upload().arm();
        courier_->upload().tick();
        refused += !courier_->upload().nextTick().active && courier_->upload().uploading();
    });
    SetNamedPair(local, "long.bin");
    courier_->upload().tick();
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(courier_->upload().nextTick().active);
    EXPECT_EQ(Flag(keys::kTotal), "1");
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/long.bin"), BinaryContent(255 * 40));
}

// The transfer yields, so the companion can name its next file while one is being sent.
// The end of that transfer must leave the new request in the slot, and a pair that failed
// stays where it was held (the queue, or the journal of taken requests).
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
        {"named pair failed", false, true, true},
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
        courier_->upload().tick();
        ASSERT_TRUE(named) << "the companion's write did not run inside the transfer";
        EXPECT_EQ(NamedPair(), Pair(next, "next.bin"));
        const std::vector<Pair> rowsLeft = {{first, remote}};
        EXPECT_EQ(row.queued ? QueueRows() : Requests(),
                  row.rowsAfter ? rowsLeft : std::vector<Pair>{});
        // Both files arrive in the end, the new request first.
        std::filesystem::create_directory(server.root() + "/later");
        if (row.fails) Connect(server);
        courier_->upload().tick();
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/next.bin"), "next");
        courier_->upload().tick();
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + remote), "first");
        EXPECT_TRUE(QueueRows().empty());
        EXPECT_TRUE(Requests().empty());
        EXPECT_EQ(NamedPair(), Pair("", ""));
    }
}

// A failed queued pair stays in the queue, and never enters the companion's request slot
// (which another pair the companion names would then overwrite): it is sent from the queue
// after the reconnect and leaves it only then.
TEST_F(UploadCycleTest, FailedQueuedPairStaysQueuedAndNeverEntersTheSlot) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("q.bin", "queued");
    Enqueue(local, "later/q.bin");  // its folder does not exist yet: STOR fails
    courier_->upload().tick();
    ASSERT_TRUE(courier_->connection().reconnecting());
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{local, "later/q.bin"}}));
    EXPECT_EQ(NamedPair(), Pair("", ""));
    EXPECT_EQ(courier_->upload().attemptsOf({local, "later/q.bin"}), 1);
    std::filesystem::create_directory(server.root() + "/later");
    Connect(server);
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/later/q.bin"), "queued");
    EXPECT_EQ(NamedPair(), Pair("", ""));
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(courier_->upload().attemptsOf({local, "later/q.bin"}), 0);  // a success forgets them
}

// Two pairs for one remote name: the later replaces the earlier. When the earlier fails
// and moves behind the other work, the later waits for it instead of being overwritten by
// it afterwards.
TEST_F(UploadCycleTest, SameRemoteNameTwiceEndsWithTheLaterFile) {
    ftptest::FtpServer server({.args = {"--refuse-first-stor", "451"}});
    Connect(server);
    const std::string earlier = MakeLocalFile("earlier.bin", "earlier");
    const std::string later = MakeLocalFile("later.bin", "later");
    const std::string other = MakeLocalFile("other.bin", "other");
    Enqueue(earlier, "same.bin");
    Enqueue(later, "same.bin");
    Enqueue(other, "other.bin");
    Drain();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/same.bin"), "later");
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/other.bin"), "other");
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_TRUE(FailedRows().empty());
}

TEST_F(UploadCycleTest, TrappedFailureLogsTheValuesReached) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("q.bin", "q");
    Enqueue(local, "q.bin");
    QueueSql(
        "CREATE TRIGGER refuse BEFORE DELETE ON FtpData "
        "BEGIN SELECT RAISE(ABORT, 'queue is read-only'); END;");
    courier_->upload().tick();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("queue is read-only"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Timer5--strOldData = " + local + "---strNewData=q.bin"))
        << lines[0];
    EXPECT_FALSE(courier_->upload().nextTick().active);
    EXPECT_FALSE(courier_->connection().reconnecting());
    EXPECT_FALSE(courier_->upload().uploading());
    // Nothing is rolled back: the file was sent and recorded.
    EXPECT_EQ(Flag(keys::kTotal), "1");
    // The session is still open, so no connect will arm the cycle again: it comes back by
    // itself a while later, and the row left behind goes out.
    ASSERT_TRUE(courier_->upload().retryAfterTrapTimer().active);
    EXPECT_GE(courier_->upload().retryAfterTrapTimer().intervalMs, 10000);
    QueueSql("DROP TRIGGER refuse");
    courier_->upload().retryAfterTrap();
    ASSERT_TRUE(courier_->upload().nextTick().active);
    courier_->upload().tick();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(Flag(keys::kTotal), "2");
    EXPECT_EQ(LogLines().size(), 1u);
}

// The retry arms nothing where the cycle already has its road back.
TEST_F(UploadCycleTest, RetryAfterATrapLeavesARunningOrHandedOverCycleAlone) {
    ftptest::FtpServer server;
    Connect(server);
    courier_->upload().disarm();
    {
        const auto running = courier_->upload().holdTickForTesting();  // a tick is running
        courier_->upload().retryAfterTrap();
        EXPECT_FALSE(courier_->upload().nextTick().active);
    }
    courier_->connection()
        .dropConnectionForTesting();  // a failed transfer handed over to the connection manager
    courier_->upload().retryAfterTrap();
    EXPECT_FALSE(courier_->upload().nextTick().active);
}

TEST_F(UploadCycleTest, StoreFailureBeforeReadingLogsEmptyValues) {
    ftptest::FtpServer server;
    Connect(server);
    BreakStore();
    courier_->upload().tick();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Timer5--strOldData = ---strNewData=")) << lines[0];
    EXPECT_FALSE(courier_->upload().nextTick().active);
    EXPECT_FALSE(courier_->upload().uploading());
}

TEST_F(UploadCycleTest, ExitOrderDuringTheTransferLeavesThePairForTheNextRun) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("big.bin", BinaryContent(255 * 400));
    auto progress = courier_->session()->GetProgressHandler();
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        // What the flag poll does inside the yield when the companion orders the exit.
        if (current == 255 * 10 && !courier_->stopped()) courier_->stop(0);
    });
    SetNamedPair(local, "big.bin");
    courier_->upload().tick();
    EXPECT_TRUE(courier_->stopped());
    EXPECT_EQ(courier_->exitCode(), 0);
    EXPECT_EQ(NamedPair(), Pair(local, "big.bin"));
    EXPECT_EQ(Flag(keys::kFileName), "");
    EXPECT_EQ(Flag(keys::kTotal), "");
    EXPECT_TRUE(courier_->upload().noFailures());
    // The taken request waits in the journal for the next run.
    EXPECT_EQ(Requests(), (std::vector<Pair>{{local, "big.bin"}}));
}

// "Date" is written in the locale's own date form; in the store it is text like every other
// value, whatever the locale's character set: a Japanese date in EUC-JP still reads back as
// UTF-8.
TEST_F(UploadCycleTest, DateStampIsStoreTextInALegacyLocale) {
    std::filesystem::create_directories(tempDir_ + "/locale");
    const testsupport::LegacyLocale locale(tempDir_ + "/locale", "ja_JP", "EUC-JP");
    if (!locale.available()) GTEST_SKIP() << "cannot build an EUC-JP locale here";
    courier_->stop(0);
    const std::string date = Flag(keys::kDate);
    EXPECT_NE(date.find("\xe5\xb9\xb4"), std::string::npos) << date;  // the year's sign
    EXPECT_TRUE(QString::fromUtf8(date).toUtf8().toStdString() == date) << date;
}

}  // namespace
}  // namespace couriertest
