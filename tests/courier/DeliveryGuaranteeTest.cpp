// The delivery guarantee of the upload cycle against the fixture server's faults: every
// named file arrives whole under its name, or is held in the queue, the keys or FtpFailed;
// none is dropped, and no fault stops the files behind it.
#include <sys/stat.h>

#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>

#include "SandboxFixture.h"
#include "ftp/Client.h"
#include "store/Keys.h"
#include "support/Files.h"
#include "support/RunProcess.h"

namespace couriertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Content(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    return s;
}

class DeliveryGuaranteeTest : public SandboxTest {
  protected:
    // Queues COUNT files of SIZE bytes as "fN.bin"; remembers what each must hold.
    void QueueFiles(int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            expected_[name] = Content(size, i);
            Enqueue(MakeLocalFile(name, expected_[name]), name);
        }
    }
    // At every chunk of every transfer: each final name on SERVER holds nothing or as many
    // bytes as its file, never a part (the content is compared at the end).
    void WatchFinalNames(const ftptest::FtpServer& server) {
        auto progress = courier_->session()->GetProgressHandler();
        courier_->session()->SetProgressHandler([this, &server, progress](int64_t& c, int64_t& t) {
            progress(c, t);
            for (const auto& [name, content] : expected_) {
                std::error_code ec;
                const auto size = fs::file_size(server.root() + "/" + name, ec);
                if (!ec && size != content.size()) ++partialSightings_;
            }
        });
    }
    void ExpectAllArrived(const ftptest::FtpServer& server) {
        std::vector<std::string> names;
        for (const auto& [name, content] : expected_) {
            names.push_back(name);
            EXPECT_TRUE(testsupport::ReadFileBytes(server.root() + "/" + name) == content) << name;
        }
        EXPECT_EQ(ServerFiles(server), names);  // and nothing else: no partial file left
        EXPECT_TRUE(QueueRows().empty());
        EXPECT_TRUE(FailedRows().empty());
        EXPECT_EQ(Flag(keys::kTotal), std::to_string(expected_.size()));
    }

    std::map<std::string, std::string> expected_;
    int partialSightings_ = 0;
};

// Each name's first STOR is refused with 451, or its connection is cut in the middle of
// its first transfer: a failure of one file neither drops it nor another.
TEST_F(DeliveryGuaranteeTest, FirstTransferOfEveryFileFailsAndAllArrive) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        std::size_t size;
    };
    const std::vector<Row> rows = {
        {"451 to the first STOR", {"--refuse-first-stor", "451"}, 20000},
        {"cut during the first transfer", {"--cut-first-stor", "100000"}, 300000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ftptest::FtpServer server({.args = row.serverArgs});
        QueueSql("DELETE FROM FtpData");
        expected_.clear();
        SetFlag(keys::kMemo, "");  // no last transfer: the count starts again from 0
        courier_->upload().restoreLastTransfer();
        Connect(server);
        QueueFiles(6, row.size);
        WatchFinalNames(server);
        Drain();
        ExpectAllArrived(server);
        EXPECT_EQ(partialSightings_, 0);
        EXPECT_TRUE(LogLines().empty());
    }
}

// A folder the server will not write to: each of its pairs is given up at its third
// refusal, kept in FtpFailed with the reason, logged once, and the files behind go on.
// ftpcourier-ctl shows them and puts them back.
TEST_F(DeliveryGuaranteeTest, ReadOnlyFolderFillsTheDeadLetterTableAndThePipelineGoesOn) {
    ftptest::FtpServer server({.args = {"--read-only-folder", "ro"}});
    Connect(server);
    std::vector<std::string> locals;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "r" + std::to_string(i) + ".bin";
        locals.push_back(MakeLocalFile(name, "refused"));
        Enqueue(locals.back(), "ro/" + name);
    }
    QueueFiles(2, 1000);
    const std::string drainStarted = clk::FormatDateTime(Now());
    Drain();  // the reconnects after the refusals move the injected clock on
    for (const auto& [name, content] : expected_) {
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + name), content);
    }
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), 3u);
    for (std::size_t i = 0; i < failed.size(); ++i) {
        EXPECT_EQ(failed[i][0], locals[i]);
        EXPECT_EQ(failed[i][1], "ro/r" + std::to_string(i) + ".bin");
        EXPECT_EQ(failed[i][2], "3");
        // What the server refused, and its reply.
        EXPECT_EQ(failed[i][3], "Server 127.0.0.1:" + std::to_string(server.port()) +
                                    " refused starting to send ro/r" + std::to_string(i) +
                                    ".bin.ftpcourier-part: 550 Not enough privileges.");
        EXPECT_GE(failed[i][4], i == 0 ? drainStarted : failed[i - 1][4]);
        EXPECT_LE(failed[i][4], clk::FormatDateTime(Now()));
    }
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find(locals[0]), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("ro/r0.bin"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("550 "), std::string::npos) << log[0];
    EXPECT_EQ(ServerFiles(server), (std::vector<std::string>{"f0.bin", "f1.bin"}));
    EXPECT_EQ(NamedPair(), Pair("", ""));

    // The operator's view and the way back.
    const std::string ctl = testsupport::CtlPath();
    const auto shown = testsupport::RunProcess(ctl, {"queue", "failed", appDir_});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, locals[0] + "\tro/r0.bin\t3\t" + failed[0][4] + "\t" + failed[0][3] +
                             "\n" + locals[1] + "\tro/r1.bin\t3\t" + failed[1][4] + "\t" +
                             failed[1][3] + "\n" + locals[2] + "\tro/r2.bin\t3\t" + failed[2][4] +
                             "\t" + failed[2][3] + "\n");
    const auto one = testsupport::RunProcess(ctl, {"queue", "retry", appDir_, locals[1]});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.out, "1\n");
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{locals[1], "ro/r1.bin"}}));
    const auto rest = testsupport::RunProcess(ctl, {"queue", "retry", appDir_});
    EXPECT_EQ(rest.out, "2\n");
    EXPECT_EQ(QueueRows(),
              (std::vector<Pair>{
                  {locals[1], "ro/r1.bin"}, {locals[0], "ro/r0.bin"}, {locals[2], "ro/r2.bin"}}));
    EXPECT_TRUE(FailedRows().empty());
    EXPECT_EQ(testsupport::RunProcess(ctl, {"queue", "failed", appDir_}).out, "");
}

// Names that can never go out are given up at once, without a reconnect. Half a pair in the
// companion's slot is no request at all: never sent, never given up.
TEST_F(DeliveryGuaranteeTest, UnsendablePairsAreGivenUpAtOnce) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("x.bin", "x");
    Enqueue(local, "  ");
    Enqueue(local, "a\r\nDELE b");
    SetNamedPair(local, "");
    QueueFiles(1, 10);
    const std::size_t commandsBefore = server.commands().size();
    for (int i = 0; i < 2; ++i) {
        courier_->upload().tick();
        EXPECT_TRUE(courier_->connection().connected());
        EXPECT_TRUE(courier_->upload().nextTick().active);
        EXPECT_FALSE(courier_->connection().reconnecting());
    }
    EXPECT_EQ(server.commands().size(), commandsBefore);  // nothing reached the server
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0][1], "  ");
    EXPECT_EQ(failed[0][3], "Remote name is empty");
    EXPECT_EQ(failed[1][1], "a\r\nDELE b");
    EXPECT_EQ(failed[1][3], "Remote name holds CR, LF or NUL");
    EXPECT_EQ(failed[0][2], "0");
    courier_->upload().tick();
    EXPECT_EQ(ServerFiles(server), std::vector<std::string>{"f0.bin"});
    EXPECT_EQ(NamedPair(), Pair(local, ""));
    EXPECT_TRUE(Requests().empty());
}

// A recording still being written is not passed off as sent: it stays in the keys and goes
// once it held still for a tick.
TEST_F(DeliveryGuaranteeTest, FileThatGrowsDuringItsTransferIsSentOnceStable) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("rec.wav", Content(255 * 40, 1));
    auto progress = courier_->session()->GetProgressHandler();
    bool grow = true;
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        if (grow && current == 255 * 20) std::ofstream(local, std::ios::app) << "more";
    });
    SetNamedPair(local, "rec.wav");
    courier_->upload().tick();
    EXPECT_EQ(NamedPair(), Pair(local, "rec.wav"));
    EXPECT_EQ(Flag(keys::kTotal), "");
    EXPECT_TRUE(ServerFiles(server).empty());
    EXPECT_TRUE(courier_->connection().connected());  // the session was fine: no reconnect
    EXPECT_FALSE(courier_->connection().reconnecting());
    EXPECT_EQ(Shown().statusLine.toStdString(), "File changed while it was sent: " + local);
    EXPECT_EQ(Shown().link, courier::LinkState::Connected);  // no longer sending: the tray says so
    ASSERT_TRUE(courier_->upload().nextTick().active);

    // A tick at once (another session's outcome runs one) does not count as holding still.
    grow = false;
    const std::size_t before = server.commands().size();
    courier_->upload().tick();
    EXPECT_EQ(server.commands().size(), before);
    // Still growing at the next tick: nothing is sent.
    std::ofstream(local, std::ios::app) << "and more";
    Advance(1s);
    courier_->upload().tick();
    EXPECT_EQ(server.commands().size(), before);
    EXPECT_EQ(NamedPair(), Pair(local, "rec.wav"));
    // Held still for a tick: it goes, whole.
    Advance(1s);
    courier_->upload().tick();
    EXPECT_TRUE(testsupport::ReadFileBytes(server.root() + "/rec.wav") ==
                testsupport::ReadFileBytes(local));
    EXPECT_EQ(NamedPair(), Pair("", ""));
    EXPECT_EQ(Flag(keys::kTotal), "1");
}

// A FIFO or a folder in the queue never holds the program; a path swapped for a FIFO
// between the check and the open is refused on its descriptor and kept with the reason.
TEST_F(DeliveryGuaranteeTest, FifoAndFolderInTheQueueDoNotHoldThePipeline) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string fifo = localDir_ + "fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = localDir_ + "folder.wav";
    fs::create_directory(folder);
    const std::string swapped = MakeLocalFile("swapped.wav", "regular at the check");
    Enqueue(fifo, "fifo.wav");
    Enqueue(folder, "folder.wav");
    Enqueue(swapped, "swapped.wav");
    QueueFiles(1, 100);
    courier_->upload().tick();  // the FIFO in place at the check: listed with why
    courier_->upload().tick();  // the folder
    EXPECT_EQ(QueueRows().size(), 2u);
    EXPECT_EQ(FailedRows().size(), 2u);
    // The companion swaps the file while the transfer starts (its events run first).
    QTimer::singleShot(0, [&] {
        fs::remove(swapped);
        ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
    });
    courier_->upload().tick();
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {
        {fifo, "Not a regular file: " + fifo + " (a FIFO)"},
        {folder, "Not a regular file: " + folder + " (a folder)"},
        {swapped, "Not a regular file: " + swapped + " (a FIFO)"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(failed[i][0], expected[i].first);
        EXPECT_EQ(failed[i][3], expected[i].second);
    }
    EXPECT_TRUE(courier_->connection().connected());
    courier_->upload().tick();
    EXPECT_EQ(ServerFiles(server), std::vector<std::string>{"f0.bin"});
    EXPECT_TRUE(QueueRows().empty());
}

// The server is away when the companion names a file, and it names the next one before the
// first could be sent: the first was taken (journaled) and is not lost for the second.
TEST_F(DeliveryGuaranteeTest, TakenRequestSurvivesTheNextNameWhileTheServerIsAway) {
    ftptest::FtpServer server;
    UseServer(server);
    const std::string first = MakeLocalFile("first.wav", Content(3000, 1));
    const std::string second = MakeLocalFile("second.wav", Content(2000, 2));
    SetNamedPair(first, "first.wav");
    ASSERT_TRUE(courier_->upload().takeNamedRequest());
    EXPECT_EQ(Flag(keys::kUploadRequest), "False");  // taken: the companion may name the next
    SetNamedPair(second, "second.wav");
    ASSERT_TRUE(courier_->upload().takeNamedRequest());
    EXPECT_EQ(Requests(), (std::vector<Pair>{{first, "first.wav"}, {second, "second.wav"}}));
    Connect(server);
    Drain();
    EXPECT_TRUE(testsupport::ReadFileBytes(server.root() + "/first.wav") == Content(3000, 1));
    EXPECT_TRUE(testsupport::ReadFileBytes(server.root() + "/second.wav") == Content(2000, 2));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(NamedPair(), Pair("", ""));
}

// The companion writes its two keys one after the other while the backlog drains, with
// transfers (and their ticks) in between: no queued pair ever enters the slot, so the two
// never mix, and every file arrives under its own name with its own bytes.
TEST_F(DeliveryGuaranteeTest, CompanionWritingItsKeysDuringTheBacklogMixesNothing) {
    ftptest::FtpServer server;
    Connect(server);
    QueueFiles(4, 3000);
    const std::string named = MakeLocalFile("k.wav", Content(2000, 9));
    expected_["k.wav"] = Content(2000, 9);
    int transfers = 0;
    auto progress = courier_->session()->GetProgressHandler();
    courier_->session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        progress(current, total);
        if (current != 255) return;  // once per transfer, in its first chunk
        ++transfers;
        if (transfers == 1) SetConfig(keys::kNamedLocal, named);
        if (transfers == 3) {
            SetConfig(keys::kNamedRemoteRead, "k.wav");
            SetFlag(keys::kUploadRequest, "True");
        }
    });
    Drain();
    ExpectAllArrived(server);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(NamedPair(), Pair("", ""));
}

// The slot is read whole and a pair is taken only once the companion finished it: with the
// request flag after the pair, or both keys still for a second. Half a pair (one key, or a
// new path beside the last remote name) is never taken.
TEST_F(DeliveryGuaranteeTest, PairIsTakenOnlyOnceTheCompanionFinishedIt) {
    const std::string a = MakeLocalFile("a.wav", "a"), b = MakeLocalFile("b.wav", "b");
    struct Step {
        const char* local;
        const char* remote;
        const char* flag;  // "Timer5" as the companion leaves it
        int advanceMs;     // on the run's clock, before the look
        bool taken;        // a request was taken at this look
    };
    const std::vector<Step> steps = {
        {"$A", "", "False", 0, false},       // the path written, the name not yet
        {"$A", "", "False", 5000, false},    // half a pair stays untaken, however long
        {"$A", "a.wav", "False", 0, false},  // whole now, but written just now
        {"$A", "a.wav", "False", 500, false},
        {"$A", "a.wav", "False", 600, true},  // held still for a second: taken
        {"$B", "a.wav", "False", 0, false},   // the next path beside the last name
        {"$B", "a.wav", "False", 300, false},
        {"$B", "b.wav", "True", 0, true},       // the flag after the pair: taken at once
        {"$B", "b.wav", "False", 5000, false},  // taken already: not twice
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        const std::string local = std::string(step.local) == "$A" ? a : b;
        SetConfig(keys::kNamedLocal, local);
        SetConfig(keys::kNamedRemoteRead, step.remote);
        SetFlag(keys::kUploadRequest, step.flag);
        Advance(std::chrono::milliseconds(step.advanceMs));
        EXPECT_EQ(courier_->upload().takeNamedRequest(), step.taken);
    }
    EXPECT_EQ(Requests(), (std::vector<Pair>{{a, "a.wav"}, {b, "b.wav"}}));
}

// A pair that was in transfer when an earlier run was killed, whose file is gone by the
// next start: given up with its reason, and the partial file the kill left is deleted.
TEST_F(DeliveryGuaranteeTest, PartialFileOfAPairGivenUpForAMissingFileIsDeleted) {
    ftptest::FtpServer server;
    Connect(server);
    testsupport::WriteFileBytes(server.root() + "/" + ftp::Client::PartialName("gone.wav"), "half");
    QueueSql(
        "CREATE TABLE IF NOT EXISTS NamedRequests (oldData TEXT NOT NULL, nowData TEXT NOT NULL)");
    QueueSql("INSERT INTO NamedRequests VALUES ('" + localDir_ + "gone.wav', 'gone.wav')");
    courier_->upload().tick();
    ASSERT_EQ(FailedRows().size(), 1u);
    EXPECT_TRUE(ServerFiles(server).empty());
    EXPECT_TRUE(Requests().empty());
}

// A run killed in the middle of a transfer left its partial file and its record of the
// transfer: the next run resumes where the server's copy ends, and says so.
TEST_F(DeliveryGuaranteeTest, NextRunResumesWhatAKilledRunLeft) {
    ftptest::FtpServer server;
    const std::string content = Content(300000, 4);
    const std::string local = MakeLocalFile("long.wav", content);
    testsupport::WriteFileBytes(server.root() + "/" + ftp::Client::PartialName("long.wav"),
                                content.substr(0, 100000));
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    const int64_t modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    QueueSql(
        "CREATE TABLE IF NOT EXISTS NamedRequests (oldData TEXT NOT NULL, nowData TEXT NOT NULL)");
    QueueSql("INSERT INTO NamedRequests VALUES ('" + local + "', 'long.wav')");
    courier_->queue()->recordTransfer({{local, "long.wav"}, 300000, modifiedNs});
    Connect(server);
    courier_->upload().tick();
    EXPECT_TRUE(testsupport::ReadFileBytes(server.root() + "/long.wav") == content);
    EXPECT_EQ(ServerFiles(server), std::vector<std::string>{"long.wav"});
    const auto& commands = server.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 100000"), commands.end());
    const auto lines = ActivityLines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Resumed " + local + " as long.wav at 100000 bytes"),
        lines.end());
    store::QueueDb::TransferRecord left;
    EXPECT_FALSE(courier_->queue()->transferRecord(left));
}

// A full disk for two minutes (every STOR answered 452): the files fail again and again,
// are tried with a growing delay and never given up; once space is freed all arrive
// without anyone retrying them by hand.
TEST_F(DeliveryGuaranteeTest, FullDiskForTwoMinutesGivesNothingUp) {
    const std::string full = tempDir_ + "/disk-full";
    testsupport::WriteFileBytes(full, "");
    ftptest::FtpServer server({.args = {"--refuse-stor-while", full + "=452"}});
    QueueFiles(3, 5000);
    int attempts = 0;
    for (int second = 0; second < 120; second += 5) {
        Advance(std::chrono::seconds(5));
        if (!courier_->connection().connected()) Connect(server);
        const std::size_t before = server.commands().size();
        courier_->upload().tick();
        for (std::size_t i = before; i < server.commands().size(); ++i) {
            attempts += server.commands()[i].starts_with("STOR ");
        }
    }
    EXPECT_GT(attempts, 6);   // tried again and again,
    EXPECT_LT(attempts, 24);  // but not at every tick
    EXPECT_TRUE(FailedRows().empty());
    std::filesystem::remove(full);
    Drain();
    ExpectAllArrived(server);
}

// A pair given up after a day of transient failures gets one more try, by itself, once
// the next transfer succeeds; a refused pair does not.
TEST_F(DeliveryGuaranteeTest, PairGivenUpAfterTransientFailuresIsTriedOnceMoreAfterASuccess) {
    ftptest::FtpServer server({.args = {"--refuse-stor", "t-=451", "--refuse-stor", "r-=550"}});
    const std::string local = MakeLocalFile("a.wav", "payload");
    Enqueue(local, "t-a.wav");
    Enqueue(local, "r-a.wav");
    for (int i = 0; i < 40 && FailedRows().size() < 2; ++i) {
        Advance(std::chrono::hours(1));
        if (!courier_->connection().connected()) Connect(server);
        courier_->upload().tick();
    }
    ASSERT_EQ(FailedRows().size(), 2u);
    const std::string good = MakeLocalFile("good.wav", "good");
    Enqueue(good, "good.wav");
    Connect(server);
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/good.wav"), "good");
    // The transient one is back in the queue; the refused one stays given up.
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{local, "t-a.wav"}}));
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][1], "r-a.wav");
    // Given up again after another day: no third chance.
    for (int i = 0; i < 40 && FailedRows().size() < 2; ++i) {
        Advance(std::chrono::hours(1));
        if (!courier_->connection().connected()) Connect(server);
        courier_->upload().tick();
    }
    ASSERT_EQ(FailedRows().size(), 2u);
    Enqueue(good, "good2.wav");
    Connect(server);
    courier_->upload().tick();
    EXPECT_TRUE(QueueRows().empty());
}

}  // namespace
}  // namespace couriertest
