// The status window as the core's view: the progress bar, the panel's font, what start-up
// and the shutdown show, and the close request.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <memory>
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
#include "store/Keys.h"
#include "store/Log.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/AppFolder.h"
#include "support/Files.h"
#include "support/HeldUdpPort.h"
#include "support/TestClock.h"

namespace {

using namespace std::chrono_literals;

// A temporary application folder and settings store, the injected clock, and a core that
// reports to a status window.
class StatusWindowTest : public ::testing::Test {
  protected:
    StatusWindowTest() { store::SetLogAppFolder(folder_.appDir()); }

    static void SetConfig(const std::string& key, const std::string& value) {
        store::WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
    }

    // Processes events until PREDICATE holds or TIMEOUT passes; returns the predicate.
    template <typename Predicate>
    static bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // Declared in the order of building: the core goes first, the folder last.
    testsupport::AppFolder folder_{"window"};
    testsupport::TestClock clock_;
    desktop::StatusWindow window_;
    courier::Courier courier_{store::Settings(), folder_.appDir(), window_,
                              desktop::processPendingEvents};
};

TEST_F(StatusWindowTest, ProgressSetsTheBarRangeAndMovesItOnlyOnScreen) {
    struct Row {
        int32_t current, total;
        int value;  // expected position afterwards, on screen
    };
    const Row rows[] = {
        {100, 1000, 100},
        {1000, 1000, 1000},  // equal: the bar reaches its end
        {1500, 1000, 50},    // above the total: only the range changes
        {0, 0, 0},
    };
    window_.panelShown(true);
    window_.progressShown(true);
    window_.show();
    ASSERT_TRUE(window_.progressBar()->isVisible());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.current) + "/" + std::to_string(row.total));
        courier_.onTransferProgress(50, 2000);
        courier_.onTransferProgress(row.current, row.total);
        EXPECT_EQ(window_.progressBar()->maximum(), row.total);
        EXPECT_EQ(window_.progressBar()->value(), row.value);
    }
    // Off screen the range still follows, the position waits for the next event.
    courier_.onTransferProgress(500, 2000);
    window_.hide();
    courier_.onTransferProgress(300, 4000);
    EXPECT_EQ(window_.progressBar()->maximum(), 4000);
    EXPECT_EQ(window_.progressBar()->value(), 500);
    EXPECT_EQ(courier_.status().progressValue, 300);
}

// A file over 2 GiB: the bar holds int ranges, so it counts larger units, and shows the
// same share of the file as the bytes do.
TEST_F(StatusWindowTest, BarOfAFileOverTwoGibShowsItsShare) {
    constexpr int64_t kGib = int64_t{1} << 30;
    struct Row {
        int64_t current, total;
        double share;  // of the bar, expected
    };
    const Row rows[] = {
        {kGib, 2 * kGib, 0.5},                      // just over the int range
        {5 * kGib, 20 * kGib, 0.25},                //
        {3 * kGib, 3 * kGib, 1.0},                  // the end
        {0, 6 * kGib, 0.0},                         //
        {int64_t{1} << 50, int64_t{1} << 51, 0.5},  // far beyond any recording
    };
    window_.panelShown(true);
    window_.progressShown(true);
    window_.show();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.current) + "/" + std::to_string(row.total));
        courier_.onTransferProgress(row.current, row.total);
        const QProgressBar& bar = *window_.progressBar();
        ASSERT_GT(bar.maximum(), 0);
        EXPECT_EQ(bar.minimum(), 0);
        EXPECT_NEAR(static_cast<double>(bar.value()) / bar.maximum(), row.share, 1e-6);
        EXPECT_EQ(courier_.status().progressValue, row.current);
        EXPECT_EQ(courier_.status().progressMax, row.total);
    }
    // Back to a small file: counted in bytes again.
    courier_.onTransferProgress(100, 1000);
    EXPECT_EQ(window_.progressBar()->maximum(), 1000);
    EXPECT_EQ(window_.progressBar()->value(), 100);
}

// A minimized window repaints nothing: the bar waits for the first event after the
// restore.
TEST_F(StatusWindowTest, MinimizedWindowLeavesTheBarForTheNextEvent) {
    window_.panelShown(true);
    window_.progressShown(true);
    window_.show();
    courier_.onTransferProgress(100, 1000);
    window_.setWindowState(window_.windowState() | Qt::WindowMinimized);
    courier_.onTransferProgress(200, 2000);
    EXPECT_EQ(window_.progressBar()->maximum(), 2000);
    EXPECT_EQ(window_.progressBar()->value(), 100);
    window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
    courier_.onTransferProgress(300, 4000);
    EXPECT_EQ(window_.progressBar()->value(), 300);
}

// The panel draws in a Chinese face for Chinese and in the window's face otherwise, and
// shows Chinese names as Chinese in every language; its lines keep their width in text.
TEST_F(StatusWindowTest, PanelFontFollowsTheLanguageAndShowsChineseAsChinese) {
    const struct {
        courier::Language language;
        bool chineseFace;
    } rows[] = {{courier::Language::English, false},
                {courier::Language::SimplifiedChinese, true},
                {courier::Language::TraditionalChinese, true},
                {courier::Language::English, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.language));
        window_.languageChosen(row.language);
        EXPECT_EQ(window_.panel()->font().families().value(0) == "SimSun", row.chineseFace);
        EXPECT_EQ(window_.panel()->font().families() == window_.font().families(),
                  !row.chineseFace);
        const QFontMetrics metrics(window_.panel()->font());
        EXPECT_EQ(window_.statusLine()->width(), metrics.averageCharWidth() * 62);
        for (const QLabel* label : {window_.serverLine(), window_.statusLine(), window_.stateLine(),
                                    window_.queueLine(), window_.lastErrorLine()}) {
            const QFontMetrics labelMetrics(label->font());
            for (char32_t c : {U'电', U'電', U'录', U'錄', U'：'}) {
                EXPECT_TRUE(labelMetrics.inFontUcs4(c)) << label->font().family().toStdString();
            }
        }
    }
}

TEST_F(StatusWindowTest, StartupShowsTheConnectingPanelMinimizedWithItsTrayIcon) {
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kUser, "courier");
    SetConfig(keys::kPassword, "pw-Secret42");

    courier_.start();

    EXPECT_EQ(window_.windowTitle().toStdString(), "ftpcourier");
    ASSERT_NE(window_.trayIcon(), nullptr);
    EXPECT_EQ(window_.trayIcon()->toolTip(),
              "Connecting to the FTP server...\nQueue: 0 waiting, 0 given up");
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Connecting);
    EXPECT_TRUE(window_.isMinimized());
    EXPECT_TRUE(window_.panel()->isVisibleTo(&window_));
    EXPECT_EQ(window_.stateLine()->text(), "Connecting to the FTP server...");
    EXPECT_EQ(window_.serverLine()->text(), "Server: 127.0.0.1:21   User: courier   Folder: /");
    EXPECT_EQ(window_.statusLine()->text(), "");
    EXPECT_FALSE(window_.progressBar()->isVisibleTo(&window_));
    EXPECT_EQ(window_.versionLine()->text(), "Version 3.6");
    // A window of fixed content: no maximize button.
    EXPECT_FALSE(window_.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window_.windowFlags() & Qt::WindowMinimizeButtonHint);
}

// What a person sees of TIP: Qt shows a tip that looks like markup as rich text.
QString SeenInTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument shown;
    shown.setHtml(tip);
    return shown.toPlainText();
}

// A server's reply reaches the status line's tip, and the state line (a certificate's
// names in a TLS refusal) the tray's: markup in them is shown as written, never rendered
// (no picture is fetched, no link offered).
TEST_F(StatusWindowTest, TipsShowServerTextAsWritten) {
    const std::string refusal =
        "530 <b>Call</b> <img src=\"http://example.invalid/x.png\"> & <a href=\"x\">now</a>";
    ftptest::FtpServer server({.args = {"--refuse-login", refusal}});
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kPort, std::to_string(server.port()));
    SetConfig(keys::kUser, "courier");
    SetConfig(keys::kPassword, "pw-Secret42");
    courier_.start();
    ASSERT_TRUE(WaitFor([&] { return window_.statusLine()->toolTip().contains("Call"); }, 20s))
        << window_.statusLine()->toolTip().toStdString();
    const QString tip = window_.statusLine()->toolTip();
    EXPECT_NE(SeenInTip(tip).toStdString().find(refusal), std::string::npos) << tip.toStdString();
    // The reply's own line end aside.
    EXPECT_EQ(SeenInTip(tip).trimmed().toStdString(),
              window_.statusLine()->text().trimmed().toStdString());

    ASSERT_NE(window_.trayIcon(), nullptr);
    for (const QString& text :
         {QStringLiteral("<b>bold</b>"), QStringLiteral("TLS: issued for <img src=\"x\">"),
          QStringLiteral("<i>a</i>  b\nQueue: 0 waiting, 0 given up"),
          QStringLiteral("1 < 2 & 3 > 2"), QStringLiteral("plain")}) {
        window_.trayIconChanged(true, text);
        EXPECT_EQ(SeenInTip(window_.trayIcon()->toolTip()).toStdString(), text.toStdString());
    }
}

// A backlog over three sessions: the window lists the extra sessions' transfers by name
// while they run, and the list goes once they are done.
TEST_F(StatusWindowTest, ExtraSessionsTransfersAreListedWhileTheyRun) {
    ftptest::FtpServer server({.args = {"--max-upload-rate", "200000"}});
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kPort, std::to_string(server.port()));
    SetConfig(keys::kUser, "courier");
    SetConfig(keys::kPassword, "pw-Secret42");
    store::WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions, "3");
    for (const char* name : {"one.wav", "two.wav", "three.wav"}) {
        const std::string local = folder_.tempDir() + "/" + name;
        ftptest::WriteFileBytes(local, std::string(600000, 'x'));
        store::QueueDb(folder_.queueFile()).append({local, name});
    }
    const QLabel* lines = window_.extraTransfersLine();
    ASSERT_NE(lines, nullptr);
    EXPECT_TRUE(lines->isHidden());
    courier_.start();
    ASSERT_TRUE(
        WaitFor([&] { return !lines->isHidden() && lines->text().contains(".wav: "); }, 20s));
    // Session one's file is on the bar; the others are listed.
    EXPECT_TRUE(lines->text().contains("two.wav") || lines->text().contains("three.wav"))
        << lines->text().toStdString();
    EXPECT_FALSE(lines->text().contains("one.wav")) << lines->text().toStdString();
    ASSERT_TRUE(WaitFor(
        [&] { return ftptest::ReadFileBytes(server.root() + "/three.wav").size() == 600000; },
        30s));
    EXPECT_TRUE(WaitFor([&] { return lines->isHidden(); }, 10s));
}

// Shown minimized (no tray), the window system's window has the content's size from the
// start: its backing store is allocated at that size and kept while idle.
TEST_F(StatusWindowTest, WindowStartedMinimizedHasItsContentSize) {
    courier_.start();
    window_.showAsStarted();
    ASSERT_TRUE(window_.isMinimized());
    ASSERT_NE(window_.windowHandle(), nullptr);
    EXPECT_EQ(window_.windowHandle()->size(), window_.size());
    EXPECT_LT(window_.width(), 640);  // not the default size of a window never sized
}

// Counts the events of one TYPE a label receives (paints: what it showed at the last one;
// resizes: each a layout that placed it anew).
class EventCounter : public QObject {
  public:
    EventCounter(const QLabel* label, QEvent::Type type) : label_(label), type_(type) {
        const_cast<QLabel*>(label)->installEventFilter(this);  // observing only
    }
    int count = 0;
    QString text;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) {
            ++count;
            text = label_->text();
        }
        return false;
    }

  private:
    const QLabel* label_;
    QEvent::Type type_;
};

// A backlog changes the lines at every file: the window repaints at most about 30 times a
// second, and the last change is on screen soon after the changes stop.
TEST_F(StatusWindowTest, RepaintsArePacedAndTheLastChangeIsShown) {
    window_.panelShown(true);
    window_.show();
    ASSERT_TRUE(WaitFor([&] { return window_.windowHandle()->isExposed(); }, 5s));
    QCoreApplication::processEvents();
    EventCounter counter(window_.queueLine(), QEvent::Paint);
    const auto start = std::chrono::steady_clock::now();
    int changes = 0;
    while (std::chrono::steady_clock::now() - start < 300ms) {
        window_.queueLineChanged(QStringLiteral("Queue: %1 waiting, 0 given up").arg(++changes));
        QCoreApplication::processEvents();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_GT(changes, 100);  // far more turns of the event loop than frames
    EXPECT_LE(counter.count, elapsed / 33ms + 2) << changes << " changes";
    EXPECT_GE(counter.count, 2);
    // A change held at the end is painted when its frame is over.
    EXPECT_TRUE(WaitFor([&] { return counter.text == window_.queueLine()->text(); }, 1s))
        << counter.text.toStdString();
}

// The status line tall enough for its text at its width: laid out for what it shows.
bool PlacedForItsText(const QLabel* label) {
    return label->height() >= label->heightForWidth(label->width());
}

// A backlog changes the lines at every file, some of them between one line and several:
// the window lays them out again at most about ten times a second, and the last change is
// placed soon after the changes stop. Hidden, it lays out nothing, and shows the last
// text placed.
TEST_F(StatusWindowTest, LayoutsArePacedAndTheLastChangeIsPlaced) {
    const QString shortText = QStringLiteral("Sent in 0.01 s");
    // Four lines or more at the line's width.
    const QString longText = QString(QStringLiteral("Cannot reach the server ")).repeated(12);
    window_.panelShown(true);
    window_.show();
    ASSERT_TRUE(WaitFor([&] { return window_.windowHandle()->isExposed(); }, 5s));
    QCoreApplication::processEvents();
    {
        EventCounter counter(window_.statusLine(), QEvent::Resize);
        const auto start = std::chrono::steady_clock::now();
        int changes = 0;
        while (std::chrono::steady_clock::now() - start < 300ms) {
            window_.statusLineChanged(++changes % 2 ? longText : shortText);
            QCoreApplication::processEvents();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_GT(changes, 100);
        EXPECT_LE(counter.count, 2 * (elapsed / 100ms + 2)) << changes << " changes";
        window_.statusLineChanged(longText);
        EXPECT_TRUE(WaitFor([&] { return PlacedForItsText(window_.statusLine()); }, 1s));
    }
    window_.hide();
    QCoreApplication::processEvents();
    EventCounter hidden(window_.statusLine(), QEvent::Resize);
    for (int i = 1; i <= 50; ++i) {
        window_.statusLineChanged(i % 2 ? shortText : longText);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(hidden.count, 0);
    window_.show();
    EXPECT_TRUE(WaitFor([&] { return PlacedForItsText(window_.statusLine()); }, 1s));
}

// A minimized window paints nothing, however often its lines change; the restore shows
// the newest ones.
TEST_F(StatusWindowTest, MinimizedWindowPaintsOnlyAfterTheRestore) {
    window_.panelShown(true);
    window_.show();
    ASSERT_TRUE(WaitFor([&] { return window_.windowHandle()->isExposed(); }, 5s));
    window_.setWindowState(window_.windowState() | Qt::WindowMinimized);
    QCoreApplication::processEvents();
    EventCounter counter(window_.queueLine(), QEvent::Paint);
    for (int i = 1; i <= 50; ++i) {
        window_.queueLineChanged(QStringLiteral("Queue: %1 waiting, 0 given up").arg(i));
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(WaitFor([&] { return counter.count > 0; }, 200ms));
    window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
    EXPECT_TRUE(WaitFor([&] { return counter.text == window_.queueLine()->text(); }, 1s))
        << counter.text.toStdString();
}

TEST_F(StatusWindowTest, CloseRequestMinimizesAndKeepsRunning) {
    courier_.start();
    window_.showNormal();
    ASSERT_FALSE(window_.isMinimized());

    EXPECT_FALSE(window_.close());

    EXPECT_TRUE(window_.isMinimized());
    // The offscreen platform has no tray: the window must stay reachable.
    ASSERT_FALSE(desktop::TrayIcon::trayAvailable());
    EXPECT_FALSE(WaitFor([&] { return window_.isHidden(); }, std::chrono::milliseconds(200)));
    EXPECT_FALSE(courier_.stopped());
    EXPECT_TRUE(courier_.flagPoll().polls().active);
    EXPECT_NE(window_.trayIcon(), nullptr);

    // What a double click on the icon does brings it back.
    desktop::RestoreFromTray(window_);
    EXPECT_TRUE(window_.isVisible());
    EXPECT_FALSE(window_.isMinimized());
}

TEST_F(StatusWindowTest, ShutdownClosesTheWindowAndRemovesTheIcon) {
    courier_.start();
    window_.showNormal();

    courier_.stop(0);

    EXPECT_TRUE(window_.isHidden());
    EXPECT_EQ(window_.trayIcon(), nullptr);
}

TEST_F(StatusWindowTest, StartupStoppedByATakenPortLeavesTheWindowInTheTaskBar) {
    testsupport::HeldUdpPort port;
    ASSERT_TRUE(port.held()) << "UDP port 1434 is already taken on this machine";

    courier_.start();
    window_.showAsStarted();

    EXPECT_FALSE(window_.isMinimized());
    EXPECT_TRUE(window_.isVisible());
    EXPECT_EQ(window_.windowTitle().toStdString(), "ftpcourier");
    EXPECT_EQ(window_.trayIcon(), nullptr);
}

// The transfer's yield runs pending events when it is due, and only then.
TEST(PacedEventsTest, RunsPendingEventsOnlyWhenDue) {
    struct Row {
        const char* name;
        std::chrono::milliseconds every;
        int checkEvery;
        bool secondRuns;  // an offer right after a run runs the events again
    };
    const Row rows[] = {{"Hourly", std::chrono::hours(1), 1, false},
                        {"Always", std::chrono::milliseconds(0), 1, true},
                        {"AlwaysButCountedOffers", std::chrono::milliseconds(0), 2, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        desktop::PacedEvents paced(row.every, row.checkEvery);
        QObject scope;  // an event left unprocessed goes with it
        int ran = 0;
        QTimer::singleShot(0, &scope, [&] { ++ran; });
        paced();
        EXPECT_EQ(ran, 1);  // the first offer is due
        QTimer::singleShot(0, &scope, [&] { ++ran; });
        paced();
        EXPECT_EQ(ran, row.secondRuns ? 2 : 1);
        if (row.checkEvery == 2) {
            paced();  // the second offer after a check checks again
            EXPECT_EQ(ran, 2);
        }
    }
}

}  // namespace
