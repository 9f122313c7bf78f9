// The close request, the shutdown and its order, the exit ordered in the middle of a
// transfer, and the start-up that stops at the UDP port probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <string>

#include "FtpServer.h"
#include "WindowFixture.h"
#include "desktop/Tray.h"
#include "desktop/WindowSystem.h"
#include "ftp/cFTP.h"
#include "service/Globals.h"
#include "store/AppPath.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/Files.h"

namespace windowtest {
namespace {

// Holds UDP port 1434 on all addresses, as another program on the machine would.
class HeldUdpPort {
  public:
    HeldUdpPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(1434);
        held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~HeldUdpPort() {
        if (fd_ >= 0) close(fd_);
    }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

TEST_F(WindowTest, CloseRequestMinimizesAndKeepsRunning) {
    form().Form_Load();
    form().showNormal();
    ASSERT_FALSE(form().isMinimized());

    EXPECT_FALSE(form().close());

    EXPECT_TRUE(form().isMinimized());
    // The offscreen platform has no tray: the window must stay reachable.
    ASSERT_FALSE(TrayAvailable());
    EXPECT_FALSE(WaitFor([&] { return form().isHidden(); }, std::chrono::milliseconds(200)));
    EXPECT_FALSE(form().Unloaded());
    EXPECT_TRUE(form().Timer1.isActive());
    EXPECT_TRUE(TrayIconPresent());

    // What a double click on the icon does brings it back.
    RestoreFromTray(&form());
    EXPECT_TRUE(form().isVisible());
    EXPECT_FALSE(form().isMinimized());
}

TEST_F(WindowTest, ShutdownReleasesEverythingAndStampsDateLast) {
    ftptest::FtpServer server;
    SetConfig(keys::kPort, std::to_string(server.port()));
    form().Form_Load();
    ASSERT_TRUE(form().mFTP->OpenConnection("127.0.0.1", server.user(), server.password()))
        << form().mFTP->GetLastErrorMessage();
    form().Timer5.start();
    form().Timer4.start();
    // Two byte counts in quick succession: the store holds the second one back.
    int32_t total = 1000;
    for (int32_t current : {255, 510}) form().mFTP_FileTransferProgress(current, total);
    Advance(std::chrono::seconds(90));

    form().UnloadWindow(0);

    EXPECT_TRUE(form().Unloaded());
    EXPECT_EQ(form().ExitCode(), 0);
    EXPECT_FALSE(TrayIconPresent());
    EXPECT_FALSE(form().mFTP->IsConnected());
    for (const QTimer* timer :
         {&form().Timer1, &form().Timer4, &form().Timer5, &form().TimerFile}) {
        EXPECT_FALSE(timer->isActive());
    }
    EXPECT_FALSE(IsDatabaseOpen());
    EXPECT_TRUE(form().isHidden());
    // Another process sees the held byte count and the stop time.
    SettingsStore other(Settings().Path());
    EXPECT_EQ(other.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes, ""),
              "510");
    EXPECT_EQ(other.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kDate, ""),
              clk::FormatGeneralDate(Now()));
    EXPECT_FALSE(Settings().HasHeldWrite());

    // Nothing follows the final "Date": no byte count, no second shutdown.
    const std::string stopped = *Flag(keys::kDate);
    Advance(std::chrono::seconds(90));
    int32_t late = 765;
    form().mFTP_FileTransferProgress(late, total);
    form().UnloadWindow(75);
    EXPECT_EQ(Flag(keys::kCurrentBytes), "510");
    EXPECT_EQ(Flag(keys::kDate), stopped);
    EXPECT_EQ(form().ExitCode(), 0);
    EXPECT_TRUE(LogLines().empty());
}

// The companion orders the exit while a file is being sent: the flag poll runs inside the
// transfer's yield, the shutdown closes the session under it, the transfer then fails
// without touching what was released, and the event loop ends with status 0.
TEST_F(WindowTest, ExitOrderedDuringTransferEndsTheTransferAndTheLoop) {
    ftptest::FtpServer server;
    SetConfig(keys::kPort, std::to_string(server.port()));
    const std::string local = tempDir_ + "/recording.wav";
    testsupport::WriteFileBytes(local, std::string(4 << 20, 'r'));
    form().Form_Load();
    ASSERT_TRUE(form().mFTP->OpenConnection("127.0.0.1", server.user(), server.password()))
        << form().mFTP->GetLastErrorMessage();
    gConnected = true;
    SetConfig(keys::kNamedLocal, local);
    SetConfig(keys::kNamedRemoteRead, "recording.wav");
    // The order arrives with the first chunk; the poll then comes due within the transfer.
    form().Timer1.setInterval(1);
    int progressEvents = 0;
    auto handler = form().mFTP->FileTransferProgress;
    form().mFTP->FileTransferProgress = [&](int32_t& current, int32_t& total) {
        if (progressEvents++ == 0) SetFlag(keys::kRunning, "False");
        handler(current, total);
    };
    QTimer::singleShot(0, &form(), [&] { form().Timer5_Timer(); });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });  // a hang fails the test

    const int status = QApplication::exec();

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(form().Unloaded());
    EXPECT_GT(progressEvents, 0);
    EXPECT_FALSE(form().mFTP->IsConnected());
    std::error_code ec;
    const auto received = std::filesystem::file_size(server.root() + "/recording.wav", ec);
    EXPECT_TRUE(ec || received < (4u << 20)) << received;
    // The interrupted file is not reported as sent, and stays named for the next start.
    EXPECT_EQ(gUploadTotal, 0);
    EXPECT_EQ(ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal, ""), local);
    EXPECT_EQ(Flag(keys::kFileName), "");
    EXPECT_EQ(Flag(keys::kDate), clk::FormatGeneralDate(Now()));
}

TEST_F(WindowTest, TakenUdpPortStopsStartupAfterStepFive) {
    HeldUdpPort port;
    ASSERT_TRUE(port.held()) << "UDP port 1434 is already taken on this machine";

    form().Form_Load();

    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Load")) << lines[0];
    EXPECT_NE(lines[0].find("in use"), std::string::npos) << lines[0];
    // Steps 1 to 5 ran ...
    EXPECT_EQ(Flag(keys::kRunning), "True");
    EXPECT_EQ(gAppPath, appDir_);
    // ... and nothing after them.
    EXPECT_EQ(gLanguageBase, 0);
    EXPECT_FALSE(form().isMinimized());
    EXPECT_EQ(form().windowTitle().toStdString(), "FTP Server");
    EXPECT_FALSE(TrayIconPresent());
    EXPECT_FALSE(IsDatabaseOpen());
    EXPECT_EQ(Flag(keys::kDate), std::nullopt);
    EXPECT_EQ(form().mFTP, nullptr);
    for (const QTimer* timer :
         {&form().Timer1, &form().Timer2, &form().Timer4, &form().Timer5, &form().TimerFile}) {
        EXPECT_FALSE(timer->isActive());
    }
}

}  // namespace
}  // namespace windowtest
