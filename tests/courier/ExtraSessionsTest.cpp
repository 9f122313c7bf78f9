// The extra sessions of a backlog against the real fixture server: every file arrives whole
// and once, several sessions at once, pairs of one remote name one after the other in their
// order, a server that takes one login is used with one, and the stop order ends them all.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SandboxFixture.h"
#include "TestCertificate.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/Files.h"
#include "support/Sql.h"

namespace couriertest {
namespace {

using namespace std::chrono_literals;

class ExtraSessionsTest : public SandboxTest {
  protected:
    // Written over a connection of its own, as ftpcourier-ctl would: the program's own
    // writes do not move the store's change stamp.
    static void SetSessions(const std::string& value) {
        store::SettingsStore().WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions,
                                            value);
    }

    // Runs the event loop (and so the upload ticks) until DONE holds or TIMEOUT passes;
    // STEP: the injected clock moves on by it at every turn (retries, reconnects).
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds step = 0ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            Advance(step);
        }
        return true;
    }

    // A timer that moves the program's clock on with the real one every 5 ms (the wait of a
    // file still changing is timed on it), then runs EACH with the real time; it runs inside
    // session one's transfers too.
    std::unique_ptr<QTimer> ClockFollowingRealTime(
        std::function<void(std::chrono::steady_clock::time_point)> each) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(5);
        QObject::connect(
            timer.get(), &QTimer::timeout, timer.get(),
            [this, each = std::move(each), last = std::chrono::steady_clock::now()]() mutable {
                const auto now = std::chrono::steady_clock::now();
                Advance(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(now - last));
                last = now;
                each(now);
            });
        timer->start();
        return timer;
    }

    // Queues COUNT files of SIZE bytes, each with bytes of its own, as "fNN.wav" from
    // "f(10 + FIRST).wav" on.
    std::vector<std::string> QueueFiles(int count, size_t size, int first = 0) {
        std::vector<std::string> contents;
        for (int i = first; i < first + count; ++i) {
            std::string content(size, static_cast<char>('a' + i % 26));
            content.replace(0, 8, std::to_string(10000000 + i));
            const std::string name = "f" + std::to_string(10 + i) + ".wav";
            Enqueue(MakeLocalFile(name, content), name);
            contents.push_back(content);
        }
        return contents;
    }

    // The most control connections the server had logged in at once ("--note-logins").
    static int MostLoginsAtOnce(const ftptest::FtpServer& server) {
        int most = 0;
        for (const std::string& line : server.commands()) {
            if (line.rfind("<logins ", 0) == 0) most = std::max(most, std::stoi(line.substr(8)));
        }
        return most;
    }

    static int CountOf(const ftptest::FtpServer& server, const std::string& command) {
        const std::vector<std::string> commands = server.commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }

    // Each of CONTENTS (as QueueFiles made them) is on SERVER whole under its own name,
    // stored once.
    static void ExpectEachStoredOnceWhole(const ftptest::FtpServer& server,
                                          const std::vector<std::string>& contents) {
        for (size_t i = 0; i < contents.size(); ++i) {
            const std::string name = "f" + std::to_string(10 + i) + ".wav";
            EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + name), contents[i]) << name;
            EXPECT_EQ(CountOf(server, "STOR " + name + ".ftpcourier-part"), 1) << name;
        }
    }

    // Nothing queued and nothing under way.
    bool Drained() { return QueueRows().empty() && Journal().empty(); }

    std::vector<std::string> Journal() const {
        std::vector<std::string> names;
        if (testsupport::ExecSql(appDir_ + "FTPmdb.Data",
                                 "SELECT 1 FROM sqlite_master WHERE name = 'InTransfer'")
                .empty()) {
            return names;
        }
        for (const testsupport::SqlRow& row :
             testsupport::ExecSql(appDir_ + "FTPmdb.Data", "SELECT nowData FROM InTransfer")) {
            names.push_back(row[0].value_or(""));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Twenty files over three sessions: each arrives whole under its own name, is stored once,
// three logins run at once, and once the backlog is gone the extra sessions end.
TEST_F(ExtraSessionsTest, BacklogArrivesWholeAndOnceOverThreeSessions) {
    ftptest::FtpServer server({.args = {"--note-logins", "--max-upload-rate", "400000"}});
    SetSessions("3");
    const std::vector<std::string> contents = QueueFiles(20, 40000);
    Connect(server);
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    std::vector<std::string> expected;
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "f" + std::to_string(10 + i) + ".wav";
        expected.push_back(name);
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + name), contents[i]) << name;
        EXPECT_EQ(CountOf(server, "STOR " + name + ".ftpcourier-part"), 1) << name;
    }
    EXPECT_EQ(ServerFiles(server), expected);  // no partial file left
    EXPECT_EQ(MostLoginsAtOnce(server), 3);
    EXPECT_EQ(courier_->upload().uploadTotal(), 20);
    EXPECT_TRUE(FailedRows().empty());
    EXPECT_TRUE(Journal().empty());
    // The idle program keeps session one only.
    EXPECT_TRUE(RunUntil([&] { return CountOf(server, "QUIT") >= 2; }, 10s));
    EXPECT_TRUE(courier_->connection().connected());
}

// A backlog over FTPS: session one pins the certificate on first use, the extra sessions
// then require TLS with that pin, each with its own TLS session that its data connections
// reuse (the server refuses any other), OpenSSL on several threads at once.
TEST_F(ExtraSessionsTest, BacklogOverTlsGoesOverSessionsOfTheirOwn) {
    const ftptest::TestCertificate cert = ftptest::MakeCertificate(tempDir_, "self");
    ftptest::FtpServer server({.args = {"--note-logins", "--tls-cert", cert.serverPem,
                                        "--tls-required", "--tls-require-reuse"}});
    SetSessions("3");
    const std::vector<std::string> contents = QueueFiles(40, 100000);
    Connect(server);
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    ExpectEachStoredOnceWhole(server, contents);
    EXPECT_GE(MostLoginsAtOnce(server), 2);
    EXPECT_EQ(CountOf(server, "AUTH TLS"), CountOf(server, "PASS ****"));
    EXPECT_TRUE(FailedRows().empty());
    EXPECT_EQ(courier_->upload().uploadTotal(), 40);
}

// Two pairs of one remote name among others, the earlier a long one in an extra session:
// the later never starts before the earlier arrived, so the server ends with the later
// content, while the others go beside them.
TEST_F(ExtraSessionsTest, PairsOfOneRemoteNameRunOneAfterTheOtherInTheirOrder) {
    ftptest::FtpServer server({.args = {"--note-logins", "--max-upload-rate", "1000000"}});
    SetSessions("3");
    const std::string earlier(1500000, 'E'), later(9000, 'L');
    QueueFiles(1, 5000);  // session one's
    Enqueue(MakeLocalFile("earlier.wav", earlier), "same.wav");
    Enqueue(MakeLocalFile("other.wav", "other"), "other.wav");
    Enqueue(MakeLocalFile("later.wav", later), "same.wav");
    QueueFiles(3, 5000, 1);
    Connect(server);
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/same.wav"), later);
    // Every command on the name, in the order the server took them: the second STOR only
    // after the first rename.
    std::vector<std::string> onName;
    for (const std::string& line : server.commands()) {
        if (line.find("same.wav") != std::string::npos) onName.push_back(line);
    }
    const std::vector<std::string> expected = {
        "STOR same.wav.ftpcourier-part", "SIZE same.wav.ftpcourier-part",
        "RNFR same.wav.ftpcourier-part", "RNTO same.wav",
        "STOR same.wav.ftpcourier-part", "SIZE same.wav.ftpcourier-part",
        "RNFR same.wav.ftpcourier-part", "RNTO same.wav"};
    EXPECT_EQ(onName, expected);
    EXPECT_EQ(MostLoginsAtOnce(server), 3);
    EXPECT_TRUE(FailedRows().empty());
}

// A server that takes one login at a time: the extra session's refusal (421) counts for no
// pair, is tried once (not again within a minute) and everything goes over session one.
TEST_F(ExtraSessionsTest, ServerTakingOneLoginIsUsedWithOneSession) {
    ftptest::FtpServer server({.args = {"--note-logins", "--max-logins", "1"}});
    SetSessions("3");
    const std::vector<std::string> contents = QueueFiles(10, 20000);
    Connect(server);
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "f" + std::to_string(10 + i) + ".wav";
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + name), contents[i]) << name;
    }
    EXPECT_EQ(CountOf(server, "PASS ****"), 2);  // session one's and the one refused
    EXPECT_EQ(MostLoginsAtOnce(server), 1);
    EXPECT_TRUE(FailedRows().empty());
    for (const std::string& line : ActivityLines()) {
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    }
    EXPECT_EQ(courier_->upload().uploadTotal(), 10);
    EXPECT_TRUE(courier_->upload().noFailures());
}

// Failures in any session go through the one retry schedule: a 4xx to every file's first
// STOR is tried again until all arrive, a file the server refuses (553) is given up at its
// third refusal, the others arrive beside it.
struct FailureRow {
    const char* name;
    std::vector<std::string> args;
    int storsPerFile;     // of each file but the refused one
    const char* refused;  // the remote name given up, or nullptr
};
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class ExtraSessionFailureTest : public ExtraSessionsTest,
                                public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ExtraSessionFailureTest, FailuresOfEverySessionGoThroughTheRetrySchedule) {
    const FailureRow& row = GetParam();
    std::vector<std::string> args = {"--note-logins"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ftptest::FtpServer server({.args = args});
    SetSessions("3");
    const std::vector<std::string> contents = QueueFiles(9, 20000);
    Connect(server);
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s, 1s));
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "f" + std::to_string(10 + i) + ".wav";
        if (row.refused && name == row.refused) {
            EXPECT_EQ(CountOf(server, "STOR " + name + ".ftpcourier-part"), 3);
            continue;
        }
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/" + name), contents[i]) << name;
        EXPECT_EQ(CountOf(server, "STOR " + name + ".ftpcourier-part"), row.storsPerFile) << name;
    }
    const auto failed = FailedRows();
    if (row.refused) {
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0][1], row.refused);
        EXPECT_EQ(failed[0][2], "3");
    } else {
        EXPECT_TRUE(failed.empty());
    }
    EXPECT_GE(MostLoginsAtOnce(server), 2);
    EXPECT_TRUE(Journal().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExtraSessionFailureTest,
    ::testing::Values(
        FailureRow{"FirstStorOfEachRefused451", {"--refuse-first-stor", "451"}, 2, nullptr},
        FailureRow{"OneFileRefused553", {"--refuse-stor", "f12=553"}, 1, "f12.wav"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lowered "Sessions" holds for the sessions already running: the session beyond the new
// limit finishes the file in hand (no transfer is cut: every file is stored once and
// whole), then logs out, and the rest of the backlog goes over two sessions.
TEST_F(ExtraSessionsTest, LoweredSessionsEndTheSessionBeyondThemAfterItsFile) {
    ftptest::FtpServer server({.args = {"--note-logins", "--paced-upload-rate", "400000"}});
    SetSessions("3");
    const std::vector<std::string> contents = QueueFiles(30, 40000);
    Connect(server);
    ASSERT_TRUE(RunUntil([&] { return MostLoginsAtOnce(server) == 3; }, 30s));
    const size_t lowered = server.commands().size();
    SetSessions("2");
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    ExpectEachStoredOnceWhole(server, contents);
    // The first logout after the change, then the rest of the backlog beside it: never
    // three logins again, and most files still to go when the third session ended.
    const std::vector<std::string> commands = server.commands();
    size_t logout = commands.size();
    for (size_t i = lowered; i < commands.size() && logout == commands.size(); ++i) {
        if (commands[i] == "<logins 2>") logout = i;
    }
    ASSERT_LT(logout, commands.size()) << "the third session never logged out";
    int storsAfter = 0;
    for (size_t i = logout; i < commands.size(); ++i) {
        EXPECT_NE(commands[i], "<logins 3>") << i;
        if (commands[i].rfind("STOR ", 0) == 0) ++storsAfter;
    }
    EXPECT_GE(storsAfter, 12);
    EXPECT_TRUE(FailedRows().empty());
    EXPECT_EQ(courier_->upload().uploadTotal(), 30);
}

// A recording still being written at the head of the queue is left to session one; the
// other sessions go on with the files behind it rather than wait until session one is free
// again (here: busy with a file that takes 10 s).
TEST_F(ExtraSessionsTest, AFileStillChangingAtTheHeadHoldsNoOtherSessionBack) {
    ftptest::FtpServer server({.args = {"--paced-upload-rate", "200000"}});
    SetSessions("3");
    QueueFiles(1, 2000000);  // f10: session one's, 10 s
    const std::string growing = localDir_ + "f11.wav";
    QueueFiles(1, 20000, 1);                                          // f11: grows while it is sent
    const std::vector<std::string> behind = QueueFiles(8, 20000, 2);  // f12 to f19
    std::atomic<bool> grow{true};
    std::thread writer([&] {
        const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
        while (grow && ::write(fd, "x", 1) == 1) std::this_thread::sleep_for(50us);
        ::close(fd);
    });
    const auto has = [&](const std::string& command) {
        const std::vector<std::string> commands = server.commands();
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    };
    const auto clock = ClockFollowingRealTime([&](auto) {
        if (has("RNTO f10.wav")) grow = false;
    });
    Connect(server);
    const bool big = RunUntil([&] { return has("RNTO f10.wav"); }, 60s);
    grow = false;
    writer.join();
    ASSERT_TRUE(big) << testing::PrintToString(server.commands());
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    // Every file behind the changing one arrived while session one was still busy.
    const std::vector<std::string> commands = server.commands();
    const auto bigDone = std::find(commands.begin(), commands.end(), "RNTO f10.wav");
    for (int i = 12; i < 20; ++i) {
        const std::string rnto = "RNTO f" + std::to_string(i) + ".wav";
        EXPECT_LT(std::find(commands.begin(), commands.end(), rnto), bigDone) << rnto;
        EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/f" + std::to_string(i) + ".wav"),
                  behind[i - 12]);
    }
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/f11.wav"),
              testsupport::ReadFileBytes(growing));
    EXPECT_TRUE(FailedRows().empty());
}

// Two recordings still being written while two sessions send them: each waits on its own
// until it holds still. One's change must not take the other's wait away (it would be sent
// again while it still grows, and fail again): each is sent twice, once cut by its change
// and once whole, the first to stop growing first.
TEST_F(ExtraSessionsTest, EachFileStillChangingWaitsOnItsOwn) {
    ftptest::FtpServer server({.args = {"--note-logins", "--paced-upload-rate", "200000"}});
    SetSessions("2");
    QueueFiles(2, 300000);
    const std::string first = localDir_ + "f10.wav", second = localDir_ + "f11.wav";
    const auto growing = [&](const std::string& name) {
        const std::string part = server.root() + "/" + name + ".ftpcourier-part";
        return !testsupport::ReadFileBytes(part).empty();
    };
    std::atomic<bool> growFirst{false}, growSecond{false}, end{false};
    std::thread writer([&] {
        const int a = ::open(first.c_str(), O_WRONLY | O_APPEND);
        const int b = ::open(second.c_str(), O_WRONLY | O_APPEND);
        while (!end) {
            // Every look at a file sees it changed since the last one while it grows.
            if (growFirst && ::write(a, "x", 1) != 1) break;
            if (growSecond && ::write(b, "x", 1) != 1) break;
            std::this_thread::sleep_for(50us);
        }
        ::close(a);
        ::close(b);
    });
    // Once both are under way, one in each session, both grow: both transfers end cut by
    // the change, and the files go on growing. After 4 s the first holds still and goes;
    // the second grows 3 s longer.
    std::chrono::steady_clock::time_point began{};
    bool grown = false;
    const auto script = ClockFollowingRealTime([&](std::chrono::steady_clock::time_point now) {
        if (began == std::chrono::steady_clock::time_point{}) {
            if (!growing("f10.wav") || !growing("f11.wav")) return;
            began = now;
            growFirst = true;
            growSecond = true;
        } else if (now - began > 7s) {
            growSecond = false;
            grown = true;
        } else if (now - began > 4s) {
            growFirst = false;
        }
    });
    Connect(server);
    const bool ended = RunUntil([&] { return grown; }, 40s);
    end = true;
    writer.join();
    ASSERT_TRUE(ended) << testing::PrintToString(server.commands());
    ASSERT_TRUE(RunUntil([&] { return Drained(); }, 60s));
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/f10.wav"),
              testsupport::ReadFileBytes(first));
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/f11.wav"),
              testsupport::ReadFileBytes(second));
    EXPECT_EQ(CountOf(server, "STOR f10.wav.ftpcourier-part"), 2);
    EXPECT_EQ(CountOf(server, "STOR f11.wav.ftpcourier-part"), 2);
    EXPECT_TRUE(FailedRows().empty());
    EXPECT_EQ(courier_->upload().uploadTotal(), 2);
}

// The stop order while three sessions send: it ends within 2 s, every worker with it;
// nothing that did not arrive counts as sent, and each pair under way stays queued with
// its journal row for the next run's resume.
TEST_F(ExtraSessionsTest, StopDuringParallelTransfersEndsWithinTwoSeconds) {
    ftptest::FtpServer server({.args = {"--note-logins", "--max-upload-rate", "50000"}});
    SetSessions("3");
    QueueFiles(3, 400000);
    Connect(server);
    std::chrono::steady_clock::time_point ordered{};
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        // All three partial files growing: three transfers under way.
        if (ordered != std::chrono::steady_clock::time_point{}) return;
        int growing = 0;
        for (const std::string& file : ServerFiles(server)) {
            if (file.ends_with(".ftpcourier-part") &&
                testsupport::ReadFileBytes(server.root() + "/" + file).size() > 0) {
                ++growing;
            }
        }
        if (growing < 3) return;
        ordered = std::chrono::steady_clock::now();
        courier_->stop(0, "the test's order");
    });
    watch.start();
    ASSERT_TRUE(RunUntil([&] { return courier_->stopped(); }, 30s));
    const auto took = std::chrono::steady_clock::now() - ordered;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(courier_->upload().uploadTotal(), 0);
    EXPECT_EQ(QueueRows().size(), 3u);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"f10.wav", "f11.wav", "f12.wav"}));
    for (const std::string& line : ActivityLines()) {
        EXPECT_NE(line.rfind("Sent ", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace couriertest
