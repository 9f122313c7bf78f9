// The delivery guarantee of the upload cycle against the fixture server's faults: every
// named file arrives whole under its name, or is held in the queue, the keys or FtpFailed;
// none is dropped, and no fault stops the files behind it.
#include <sys/stat.h>

#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>

#include "SandboxFixture.h"
#include "ftp/cFTP.h"
#include "store/Keys.h"
#include "support/Files.h"
#include "support/RunProcess.h"

namespace couriertest {
namespace {

namespace fs = std::filesystem;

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
        auto progress = courier_->session()->FileTransferProgress;
        courier_->session()->FileTransferProgress = [this, &server, progress](int32_t& c,
                                                                              int32_t& t) {
            progress(c, t);
            for (const auto& [name, content] : expected_) {
                std::error_code ec;
                const auto size = fs::file_size(server.root() + "/" + name, ec);
                if (!ec && size != content.size()) ++partialSightings_;
            }
        };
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
        courier_->stateForTesting().uploadTotal = 0;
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
        EXPECT_TRUE(failed[i][3].starts_with("550 ")) << failed[i][3];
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

// Names that can never go out are given up at once, without a reconnect.
TEST_F(DeliveryGuaranteeTest, UnsendablePairsAreGivenUpAtOnce) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("x.bin", "x");
    Enqueue(local, "  ");
    Enqueue(local, "a\r\nDELE b");
    SetNamedPair(local, "");
    QueueFiles(1, 10);
    const std::size_t commandsBefore = server.commands().size();
    for (int i = 0; i < 3; ++i) {
        courier_->upload().tick();
        EXPECT_TRUE(courier_->state().connected);
        EXPECT_TRUE(courier_->upload().tickTimer().isActive());
        EXPECT_FALSE(courier_->connection().attemptTimer().isActive());
    }
    EXPECT_EQ(server.commands().size(), commandsBefore);  // nothing reached the server
    const auto failed = FailedRows();
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0][1], "");
    EXPECT_EQ(failed[0][3], "Remote name is empty");
    EXPECT_EQ(failed[1][1], "  ");
    EXPECT_EQ(failed[2][1], "a\r\nDELE b");
    EXPECT_EQ(failed[2][3], "Remote name holds CR, LF or NUL");
    EXPECT_EQ(failed[0][2], "0");
    courier_->upload().tick();
    EXPECT_EQ(ServerFiles(server), std::vector<std::string>{"f0.bin"});
}

// A recording still being written is not passed off as sent: it stays in the keys and goes
// once it held still for a tick.
TEST_F(DeliveryGuaranteeTest, FileThatGrowsDuringItsTransferIsSentOnceStable) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("rec.wav", Content(255 * 40, 1));
    auto progress = courier_->session()->FileTransferProgress;
    bool grow = true;
    courier_->session()->FileTransferProgress = [&](int32_t& current, int32_t& total) {
        progress(current, total);
        if (grow && current == 255 * 20) std::ofstream(local, std::ios::app) << "more";
    };
    SetNamedPair(local, "rec.wav");
    courier_->upload().tick();
    EXPECT_EQ(NamedPair(), Pair(local, "rec.wav"));
    EXPECT_EQ(Flag(keys::kTotal), "");
    EXPECT_TRUE(ServerFiles(server).empty());
    EXPECT_TRUE(courier_->state().connected);  // the session was fine: no reconnect
    EXPECT_FALSE(courier_->connection().attemptTimer().isActive());
    EXPECT_EQ(Shown().statusLine.toStdString(), "File changed while it was sent: " + local);
    ASSERT_TRUE(courier_->upload().tickTimer().isActive());

    // Still growing at the next tick: nothing is sent.
    grow = false;
    std::ofstream(local, std::ios::app) << "and more";
    const std::size_t before = server.commands().size();
    courier_->upload().tick();
    EXPECT_EQ(server.commands().size(), before);
    EXPECT_EQ(NamedPair(), Pair(local, "rec.wav"));
    // Held still for a tick: it goes, whole.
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
    EXPECT_TRUE(courier_->state().connected);
    courier_->upload().tick();
    EXPECT_EQ(ServerFiles(server), std::vector<std::string>{"f0.bin"});
    EXPECT_TRUE(QueueRows().empty());
}

}  // namespace
}  // namespace couriertest
