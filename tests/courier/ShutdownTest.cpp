// The shutdown and its order, the exit ordered in the middle of a transfer, and the
// start-up that stops at the UDP port probe.
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "CourierFixture.h"
#include "FtpServer.h"
#include "ftp/Client.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/SettingsStore.h"
#include "store/Text.h"
#include "support/Files.h"
#include "support/HeldUdpPort.h"

namespace couriertest {
namespace {

TEST_F(CourierTest, ShutdownReleasesEverythingAndStampsDateLast) {
    ftptest::FtpServer server;
    SetConfig(keys::kPort, std::to_string(server.port()));
    courier().start();
    ASSERT_TRUE(courier().session()->FtpClient()->OpenConnection("127.0.0.1", server.user(),
                                                                 server.password(), server.port()))
        << courier().session()->GetLastErrorMessage();
    // An idle tick armed (as after a trapped one) and the attempts under way.
    courier().upload().retryAfterTrap();
    courier().connection().dropConnectionForTesting();
    // Two byte counts in quick succession: the store holds the second one back.
    int32_t total = 1000;
    for (int32_t current : {255, 510}) courier().onTransferProgress(current, total);
    Advance(std::chrono::seconds(90));

    courier().stop(0);

    EXPECT_TRUE(courier().stopped());
    EXPECT_EQ(courier().exitCode(), 0);
    EXPECT_FALSE(Shown().trayIconShown);
    EXPECT_FALSE(courier().session()->IsConnected());
    for (const courier::TimerView& timer :
         {courier().flagPoll().polls(), courier().connection().attemptTicks(),
          courier().upload().nextTick(), courier().billing().imports()}) {
        EXPECT_FALSE(timer.active);
    }
    EXPECT_FALSE((courier().queue() != nullptr));
    // Another process sees the held byte count and the stop time.
    store::SettingsStore other(store::Settings().Path());
    EXPECT_EQ(other.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes, ""),
              "510");
    EXPECT_EQ(other.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kDate, ""),
              store::FormatGeneralDate(Now()));
    EXPECT_FALSE(store::Settings().HasHeldWrite());

    // Nothing follows the final "Date": no byte count, no second shutdown.
    const std::string stopped = *Flag(keys::kDate);
    Advance(std::chrono::seconds(90));
    int32_t late = 765;
    courier().onTransferProgress(late, total);
    courier().stop(75);
    EXPECT_EQ(Flag(keys::kCurrentBytes), "510");
    EXPECT_EQ(Flag(keys::kDate), stopped);
    EXPECT_EQ(courier().exitCode(), 0);
    EXPECT_TRUE(LogLines().empty());
}

// The companion orders the exit while a file is being sent: the flag poll runs inside the
// transfer's yield, the shutdown closes the session under it, the transfer then fails
// without touching what was released, and the event loop ends with status 0.
TEST_F(CourierTest, ExitOrderedDuringTransferEndsTheTransferAndTheLoop) {
    ftptest::FtpServer server;
    SetConfig(keys::kPort, std::to_string(server.port()));
    const std::string local = tempDir_ + "/recording.wav";
    testsupport::WriteFileBytes(local, std::string(4 << 20, 'r'));
    courier().start();
    courier().useServer("127.0.0.1", server.user(), server.password());
    courier().connection().dropConnectionForTesting();
    courier().connection().attempt();
    ASSERT_TRUE(courier().connection().connected()) << Shown().statusLine.toStdString();
    SetConfig(keys::kNamedLocal, local);
    SetConfig(keys::kNamedRemoteRead, "recording.wav");
    SetFlag(keys::kUploadRequest, "True");
    // The order arrives with the first chunk; the poll then comes due within the transfer.
    courier().flagPoll().setPollIntervalForTesting(std::chrono::milliseconds(1));
    int progressEvents = 0;
    auto handler = courier().session()->GetProgressHandler();
    courier().session()->SetProgressHandler([&](int64_t& current, int64_t& total) {
        if (progressEvents++ == 0) SetFlag(keys::kRunning, "False");
        handler(current, total);
    });
    QTimer::singleShot(0, [&] { courier().upload().tick(); });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });  // a hang fails the test

    const int status = QCoreApplication::exec();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(courier().stopped());
    EXPECT_GT(progressEvents, 0);
    EXPECT_FALSE(courier().session()->IsConnected());
    std::error_code ec;
    const auto received = std::filesystem::file_size(server.root() + "/recording.wav", ec);
    EXPECT_TRUE(ec || received < (4u << 20)) << received;
    // The interrupted file is not reported as sent, and stays named for the next start.
    EXPECT_EQ(courier().upload().uploadTotal(), 0);
    EXPECT_EQ(store::ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal, ""),
              local);
    EXPECT_EQ(Flag(keys::kFileName), "");
    EXPECT_EQ(Flag(keys::kDate), store::FormatGeneralDate(Now()));
}

// The states in which the program waits for a server that does not answer: the exit order
// ends each wait at once, the events keep running meanwhile (the window stays usable), and
// the shutdown still tells the companion that no session is open.
struct SilentServer {
    const char* name;
    std::vector<std::string> args;
    bool login;  // the wait comes after a successful login (an upload)
};

void PrintTo(const SilentServer& row, std::ostream* os) { *os << row.name; }

class StopDuringWaitTest : public CourierTest,
                           public ::testing::WithParamInterface<SilentServer> {};

TEST_P(StopDuringWaitTest, ExitOrderEndsTheWaitAndTheLoop) {
    const SilentServer& row = GetParam();
    ftptest::FtpServer server({.args = row.args});
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kUser, server.user());
    SetConfig(keys::kPassword, server.password());
    SetConfig(keys::kPort, std::to_string(server.port()));
    const std::string local = tempDir_ + "/call.wav";
    testsupport::WriteFileBytes(local, "RIFF");
    ASSERT_TRUE(courier().start());
    const auto waiting = [&] {
        for (const std::string& c : server.commands()) {
            if (c == "<connect>" || c.rfind("STOR", 0) == 0) return true;
        }
        return false;
    };
    QTimer::singleShot(0, [&] {
        courier().connection().attempt();
        if (row.login) {
            ASSERT_TRUE(courier().connection().connected()) << Shown().statusLine.toStdString();
            SetConfig(keys::kNamedLocal, local);
            SetConfig(keys::kNamedRemoteRead, "call.wav");
            SetFlag(keys::kUploadRequest, "True");
            courier().upload().tick();
        }
    });
    // Ticks while the core waits for the server, and the order once it does.
    int ticksWhileWaiting = 0;
    std::chrono::steady_clock::time_point ordered{};
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!waiting()) return;
        if (++ticksWhileWaiting == 5) {
            SetFlag(keys::kRunning, "False");
            ordered = std::chrono::steady_clock::now();
        }
    });
    probe.start();
    QTimer::singleShot(60000, [] { QCoreApplication::exit(99); });  // a hang fails the test

    const int status = QCoreApplication::exec();

    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - ordered)
                            .count();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(courier().stopped());
    EXPECT_GE(ticksWhileWaiting, 5);
    // The flag poll reads the order within 1 s; the wait then ends within its next slice.
    EXPECT_LT(tookMs, 2000);
    RecordProperty("stopMs", static_cast<int>(tookMs));
    EXPECT_EQ(Flag(keys::kConnectionState), "False");
    EXPECT_EQ(Flag(keys::kDate), store::FormatGeneralDate(Now()));
    // An upload cut short by the order is no failed transfer: the pair stays for the next run.
    EXPECT_TRUE(courier().upload().noFailures());
    if (row.login) {
        EXPECT_EQ(store::ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal, ""),
                  local);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StopDuringWaitTest,
    ::testing::Values(SilentServer{"NeverGreets", {"--silent"}, false},
                      SilentServer{"DripsTheGreeting", {"--drip", "220 hello\\r\\n"}, false},
                      SilentServer{"NeverAnswersStor", {"--stor-silent"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CourierTest, TakenUdpPortStopsStartupAfterStepFive) {
    testsupport::HeldUdpPort port;
    ASSERT_TRUE(port.held()) << "UDP port 1434 is already taken on this machine";

    EXPECT_FALSE(courier().start());

    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Load")) << lines[0];
    EXPECT_NE(lines[0].find("in use"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("> " + courier().startFailure() + "Load")) << lines[0];
    // Steps 1 to 5 ran, and the run they announced is withdrawn: the program exits ...
    EXPECT_EQ(Flag(keys::kRunning), "False");
    EXPECT_EQ(Flag(keys::kConnectionState), "False");
    EXPECT_TRUE(courier().stopped());
    EXPECT_EQ(store::LogAppFolder(), appDir_);
    // ... and nothing after them.
    EXPECT_FALSE(courier().state().language);
    EXPECT_FALSE(Shown().language);
    EXPECT_TRUE(courier().text(courier::Str::Connected).isEmpty());  // no language: no texts
    EXPECT_FALSE(Shown().minimizeRequested);
    EXPECT_FALSE(Shown().trayIconShown);
    EXPECT_FALSE((courier().queue() != nullptr));
    EXPECT_EQ(Flag(keys::kDate), std::nullopt);
    EXPECT_EQ(courier().session(), nullptr);
    for (const courier::TimerView& timer :
         {courier().flagPoll().polls(), courier().connection().attemptTicks(),
          courier().connection().idleChecks(), courier().upload().nextTick(),
          courier().billing().imports()}) {
        EXPECT_FALSE(timer.active);
    }
}

}  // namespace
}  // namespace couriertest
