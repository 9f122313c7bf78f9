// The status window and the tray icon in each state the core reaches against a real
// server: automatic connecting off, failing, connected, sending, sent, paused. The texts
// are read back from the widgets; with FTPCOURIER_SCREENSHOT_DIR set (the Xvfb runs of
// the test command) each state is also saved as a picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "FtpServer.h"
#include "courier/BillingImport.h"
#include "courier/ConnectionManager.h"
#include "courier/Courier.h"
#include "courier/FlagPoll.h"
#include "courier/RunContext.h"
#include "courier/UploadCycle.h"
#include "desktop/StatusWindow.h"
#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"
#include "store/ActivityLog.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/AppFolder.h"
#include "support/Files.h"
#include "support/TestClock.h"

namespace {

// Receives the URLs that QDesktopServices would hand to the file manager.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

class WindowStatesTest : public ::testing::Test {
  protected:
    WindowStatesTest() {
        SetLogAppFolder(folder_.appDir());
        SetConfig(keys::kAutoConnect, "N");
        SetConfig(keys::kServer, "127.0.0.1");
        SetConfig(keys::kUser, "courier");
        SetConfig(keys::kPassword, "pw-Secret42");
        SetConfig(keys::kPort, std::to_string(server_.port()));
        window_.setPauseHandler([this](bool paused) { courier_.setPaused(paused); });
    }

    static void SetConfig(const std::string& key, const std::string& value) {
        WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
    }

    // Saves the window as NAME.png where the test command asked for pictures.
    void Save(const char* name) {
        const char* dir = std::getenv("FTPCOURIER_SCREENSHOT_DIR");
        if (dir == nullptr || *dir == '\0') return;
        QDir().mkpath(QString::fromUtf8(dir));
        QCoreApplication::processEvents();
        const QString file = QString::fromUtf8(dir) + "/window-" + name + ".png";
        EXPECT_TRUE(window_.grab().save(file)) << file.toStdString();
    }

    std::string Port() const { return std::to_string(server_.port()); }

    testsupport::AppFolder folder_{"states"};
    testsupport::TestClock clock_;
    ftptest::FtpServer server_;
    StatusWindow window_;
    Courier courier_{Settings(), folder_.appDir(), window_, processPendingEvents};
};

TEST_F(WindowStatesTest, EachStateReadsBack) {
    courier_.start();
    window_.showNormal();
    ASSERT_NE(window_.trayIcon(), nullptr);

    // Automatic connecting off: said so, with the server it would use.
    EXPECT_EQ(window_.stateLine()->text(), "Automatic connecting is off");
    EXPECT_EQ(window_.serverLine()->text(), QString::fromStdString("Server: 127.0.0.1:" + Port() +
                                                                   "   User: courier   Folder: /"));
    EXPECT_EQ(window_.queueLine()->text(), "Queue: 0 waiting, 0 given up");
    EXPECT_EQ(window_.lastErrorLine()->text(), "");
    EXPECT_EQ(window_.trayIcon()->link(), LinkState::Off);
    Save("off");

    // Failing: the server went away.
    const int port = server_.port();
    server_.stop();
    courier_.useServer("127.0.0.1", "courier", "pw-Secret42");
    courier_.connection().dropConnectionForTesting();
    courier_.connection().attempt();
    const QString at = QString::fromStdString(clk::FormatDateTime(clk::Now()));
    const QString refused =
        "Cannot connect to 127.0.0.1:" + QString::number(port) + ": connection refused";
    EXPECT_EQ(window_.stateLine()->text(), "Cannot reach the FTP server: attempt 2 in 3 s");
    EXPECT_EQ(window_.lastErrorLine()->text(), "Last error (" + at + "): " + refused);
    EXPECT_EQ(window_.trayIcon()->link(), LinkState::Failing);
    EXPECT_TRUE(window_.trayIcon()->toolTip().startsWith(
        "Cannot reach the FTP server: attempt 2 in 3 s\n"));
    Save("failing");

    // Connected to a server that is back.
    ftptest::FtpServer again;
    SetConfig(keys::kPort, std::to_string(again.port()));
    clock_.Advance(std::chrono::seconds(3));  // the next attempt is due
    courier_.connection().attempt();
    ASSERT_TRUE(courier_.connection().connected());
    EXPECT_EQ(window_.stateLine()->text(), "Connected to the FTP server");
    EXPECT_EQ(window_.trayIcon()->link(), LinkState::Connected);
    Save("connected");

    // Sending: read back in the middle of the transfer, from inside its yield.
    const std::string local = folder_.tempDir() + "/call-0001.wav";
    testsupport::WriteFileBytes(local, std::string(3'000'000, 'a'));
    QueueDb(folder_.queueFile()).append({local, "call-0001.wav"});
    QString midLine;
    int midBar = -1;
    LinkState midLink = LinkState::Off;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const TransferProgress& t = courier_.status().transfer;
        if (midBar >= 0 || t.sentBytes < 1'000'000) return;
        midLine = window_.statusLine()->text();
        midBar = window_.progressBar()->value();
        midLink = window_.trayIcon()->link();
        Save("sending");
    });
    probe.start();
    courier_.upload().tick();
    probe.stop();
    EXPECT_TRUE(midLine.startsWith("Sending call-0001.wav (")) << midLine.toStdString();
    EXPECT_TRUE(midLine.contains(" of 3.0 MB, ")) << midLine.toStdString();
    EXPECT_GE(midBar, 1'000'000);
    EXPECT_LT(midBar, 3'000'000);
    EXPECT_EQ(midLink, LinkState::Sending);
    EXPECT_EQ(testsupport::ReadFileBytes(again.root() + "/call-0001.wav").size(), 3'000'000u);

    // Sent: the outcome and the last transfer.
    EXPECT_EQ(window_.statusLine()->text(), "Sent in 0.00 s");
    EXPECT_TRUE(window_.lastTransferLine()->text().startsWith("Last transfer: Time:"));
    EXPECT_TRUE(window_.lastTransferLine()->text().endsWith("Total:0001"));
    EXPECT_EQ(window_.trayIcon()->link(), LinkState::Connected);
    Save("sent");

    // Paused from the tray menu.
    QMenu& menu = const_cast<TrayIcon*>(window_.trayIcon())->menu();
    ASSERT_EQ(menu.actions().size(), 4);
    EXPECT_EQ(menu.actions()[2]->text(), "Pause uploads");
    menu.actions()[2]->trigger();
    EXPECT_TRUE(courier_.status().paused);
    EXPECT_EQ(window_.stateLine()->text(), "Uploads paused");
    EXPECT_EQ(menu.actions()[2]->text(), "Resume uploads");
    Save("paused");
    menu.actions()[2]->trigger();
    EXPECT_FALSE(courier_.status().paused);
    EXPECT_EQ(window_.stateLine()->text(), "Connected to the FTP server");
}

TEST_F(WindowStatesTest, TrayMenuActions) {
    courier_.start();
    ASSERT_NE(window_.trayIcon(), nullptr);
    QMenu& menu = const_cast<TrayIcon*>(window_.trayIcon())->menu();
    ASSERT_EQ(menu.actions().size(), 4);
    QStringList texts;
    for (const QAction* action : menu.actions()) texts << action->text();
    EXPECT_EQ(texts,
              (QStringList{"Show status", "Open log folder", "Pause uploads", "Copy last error"}));

    // Show status brings the minimized window back.
    ASSERT_TRUE(window_.isMinimized() || window_.isHidden());
    menu.actions()[0]->trigger();
    EXPECT_TRUE(window_.isVisible());
    EXPECT_FALSE(window_.isMinimized());

    // The log folder goes to the file manager.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    menu.actions()[1]->trigger();
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toLocalFile().toStdString(), ActivityLog::DefaultFolder());
    EXPECT_TRUE(QDir(catcher.urls[0].toLocalFile()).exists());

    // The last error goes to the clipboard.
    server_.stop();
    courier_.useServer("127.0.0.1", "courier", "pw-Secret42");
    courier_.connection().attempt();
    menu.actions()[3]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), courier_.status().lastErrorLine);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("connection refused"));
}

TEST(TrayIconPictures, OneDistinctIconPerState) {
    std::set<qint64> seen;
    std::set<QRgb> badges;
    for (LinkState link : {LinkState::Off, LinkState::Connecting, LinkState::Connected,
                           LinkState::Sending, LinkState::Failing}) {
        const QImage image = TrayIcon::IconFor(link).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull());
        // The badge sits in the lower right corner.
        badges.insert(image.pixel(24, 24));
    }
    EXPECT_EQ(badges.size(), 5u);
}

}  // namespace

#include "WindowStatesTest.moc"
