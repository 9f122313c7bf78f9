// The status window and the tray icon in each state the core reaches against a real
// server: automatic connecting off, failing, connected, sending, pausing, paused, sent, and
// the same with long names. The texts and the geometry are read back from the widgets; with
// FTPCOURIER_SCREENSHOT_DIR set (the Xvfb runs of the test command, at 1x and 2x) each state
// is also saved as a picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "FtpServer.h"
#include "TestCertificate.h"
#include "courier/BillingImport.h"
#include "courier/ConnectionManager.h"
#include "courier/Courier.h"
#include "courier/FlagPoll.h"
#include "courier/RunContext.h"
#include "courier/UploadCycle.h"
#include "desktop/StatusWindow.h"
#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"
#include "ftp/Timeouts.h"
#include "store/ActivityLog.h"
#include "store/InstanceLock.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/AppFolder.h"
#include "support/Files.h"
#include "support/RunProcess.h"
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
        store::SetLogAppFolder(folder_.appDir());
        SetConfig(keys::kAutoConnect, "N");
        SetConfig(keys::kServer, "127.0.0.1");
        SetConfig(keys::kUser, "courier");
        SetConfig(keys::kPassword, "pw-Secret42");
        SetConfig(keys::kPort, std::to_string(server_.port()));
        // One session: the pause below holds the second file back.
        store::WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions, "1");
        window_.setPauseHandler([this](bool paused) { courier_.setPaused(paused); });
        window_.setConnectHandler([this] { courier_.connectNow(); });
    }

    static void SetConfig(const std::string& key, const std::string& value) {
        store::WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
    }

    // Processes events until the window has the size its content asks for and its lines
    // are placed: a window system applies a new size some time after the layout asked for
    // it, and the layout takes the changes of a busy moment together.
    void Settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            QCoreApplication::processEvents();
        } while ((window_.size() != window_.sizeHint() || window_.layoutHeld()) &&
                 std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(window_.size(), window_.sizeHint());
    }

    // Every label on screen shows all of its text inside its parent and the window: one
    // that does not wrap is at least as wide as its text; a wrapping one is tall enough for
    // its text at its width, and no line of it is wider.
    void ExpectEveryLabelWhole(const char* state) {
        Settle();
        for (const QLabel* label : window_.findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&window_) || label->text().isEmpty()) continue;
            SCOPED_TRACE(std::string(state) + ": " + label->objectName().toStdString() + ": " +
                         label->text().toStdString());
            EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()));
            const QRect inWindow(label->mapTo(&window_, QPoint(0, 0)), label->size());
            EXPECT_TRUE(window_.rect().contains(inWindow));
            const int m = label->margin();
            const QRect room = label->contentsRect().marginsRemoved(QMargins(m, m, m, m));
            const int flags =
                Qt::AlignLeft | Qt::AlignTop | (label->wordWrap() ? Qt::TextWordWrap : 0);
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, room.width(), 100000), flags, label->text());
            EXPECT_LE(needed.width(), room.width());
            EXPECT_LE(needed.height(), room.height());
        }
    }

    // Saves the window as NAME.png where the test command asked for pictures.
    void Save(const char* name) {
        const char* dir = std::getenv("FTPCOURIER_SCREENSHOT_DIR");
        if (dir == nullptr || *dir == '\0') return;
        QDir().mkpath(QString::fromUtf8(dir));
        Settle();
        const QString file = QString::fromUtf8(dir) + "/window-" + name + ".png";
        EXPECT_TRUE(window_.grab().save(file)) << file.toStdString();
    }

    // What LABEL reads: the window keeps a short last word with the one before by a
    // no-break space, and the last Chinese characters together by word joiners.
    static QString Read(const QLabel* label) {
        return label->text().replace(QChar(0x00a0), u' ').remove(QChar(0x2060));
    }

    // The megabytes a transfer's line shows as sent ("Sending NAME (1.2 of 8.0 MB, 2.0
    // MB/s)"); -1 for any other line.
    static double ShownMegabytes(const QString& line) {
        const qsizetype open = line.lastIndexOf(u'(');
        if (!line.startsWith("Sending ") || open < 0 || !line.mid(open).contains(" of ")) return -1;
        return line.mid(open + 1).section(u' ', 0, 0).toDouble();
    }

    // Runs one upload tick; AT runs once inside it, right after the transfer's line changed
    // to show 1 MB or more sent (the bar moved with the same progress event), with the
    // megabytes the line shows. False when it never did. The injected clock goes with the
    // real one meanwhile, so that the time the transfer took is the one its rate tells.
    bool TickWatchingTheTransfer(const std::function<void(double)>& at) {
        bool seen = false;
        QString lastSeen;
        QTimer probe;
        probe.setInterval(0);
        const clk::TimePoint wallStart = clock_.Now();
        const auto steadyStart = std::chrono::steady_clock::now();
        QObject::connect(&probe, &QTimer::timeout, [&] {
            clock_.Set(wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::steady_clock::now() - steadyStart));
            const QString line = Read(window_.statusLine());
            const bool changed = line != lastSeen;
            lastSeen = line;
            if (seen || !changed || ShownMegabytes(line) < 1.0) return;
            seen = true;
            at(ShownMegabytes(line));
        });
        probe.start();
        courier_.upload().tick();
        return seen;
    }

    QMenu& Menu() { return const_cast<desktop::TrayIcon*>(window_.trayIcon())->menu(); }
    QAction* Entry(const char* text) {
        for (QAction* action : Menu().actions()) {
            if (action->text() == QLatin1String(text)) return action;
        }
        ADD_FAILURE() << "no menu entry " << text;
        return nullptr;
    }

    std::string Port() const { return std::to_string(server_.port()); }

    testsupport::AppFolder folder_{"states"};
    testsupport::TestClock clock_;
    ftptest::FtpServer server_;
    desktop::StatusWindow window_;
    courier::Courier courier_{store::Settings(), folder_.appDir(), window_,
                              desktop::processPendingEvents};
};

TEST_F(WindowStatesTest, EachStateReadsBack) {
    courier_.start();
    window_.showNormal();
    ASSERT_NE(window_.trayIcon(), nullptr);

    // Automatic connecting off: said so, with the server it would use.
    EXPECT_EQ(Read(window_.stateLine()), "Automatic connecting is off");
    EXPECT_EQ(window_.serverLine()->text(), QString::fromStdString("Server: 127.0.0.1:" + Port() +
                                                                   "   User: courier   Folder: /"));
    EXPECT_EQ(window_.serverLine()->toolTip(), "");  // nothing shortened
    EXPECT_EQ(window_.queueLine()->text(), "Queue: 0 waiting, 0 given up");
    EXPECT_EQ(window_.lastErrorLine()->text(), "");
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Off);
    EXPECT_EQ(Entry("Connect now")->isEnabled(), true);
    ExpectEveryLabelWhole("off");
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
    EXPECT_EQ(Read(window_.stateLine()), "Cannot reach the FTP server: attempt 2 in 3 s");
    EXPECT_EQ(Read(window_.lastErrorLine()), "Last error (" + at + "): " + refused);
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Failing);
    EXPECT_TRUE(window_.trayIcon()->toolTip().startsWith(
        "Cannot reach the FTP server: attempt 2 in 3 s\n"));
    EXPECT_EQ(Entry("Retry now")->isEnabled(), true);
    ExpectEveryLabelWhole("failing");
    Save("failing");

    // Connected to a server that is back; it takes the data in small paced reads, and the
    // files are larger than a send buffer grows by default (4 MiB), so that the transfer's
    // line changes while the data still goes.
    ftptest::FtpServer again({.args = {"--paced-upload-rate", "8000000", "--data-rcvbuf", "4096"}});
    SetConfig(keys::kPort, std::to_string(again.port()));
    clock_.Advance(std::chrono::seconds(3));  // the next attempt is due
    courier_.connection().attempt();
    ASSERT_TRUE(courier_.connection().connected());
    EXPECT_EQ(Read(window_.stateLine()), "Connected to the FTP server");
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Connected);
    EXPECT_EQ(Entry("Connect now")->isEnabled(), false);
    ExpectEveryLabelWhole("connected");
    Save("connected");

    // Sending: read back in the middle of the transfer, from inside its yield, right after
    // the transfer's line changed (the bar moved with the same progress event); then paused
    // from the tray menu while the file still goes.
    const std::string local = folder_.tempDir() + "/call-0001.wav";
    testsupport::WriteFileBytes(local, std::string(6'000'000, 'a'));
    store::QueueDb(folder_.queueFile()).append({local, "call-0001.wav"});
    store::QueueDb(folder_.queueFile()).append({local, "call-0002.wav"});
    QString midLine, midTip, pausingLine;
    double midShownMb = -1;
    int midBar = -1;
    courier::LinkState midLink = courier::LinkState::Off, pausingLink = courier::LinkState::Off;
    EXPECT_TRUE(TickWatchingTheTransfer([&](double shown) {
        midLine = Read(window_.statusLine());
        midShownMb = shown;
        midBar = window_.progressBar()->value();
        midLink = window_.trayIcon()->link();
        midTip = window_.trayIcon()->toolTip();
        ExpectEveryLabelWhole("sending");
        Save("sending");
        Entry("Pause uploads")->trigger();
        pausingLine = Read(window_.stateLine());
        pausingLink = window_.trayIcon()->link();
        ExpectEveryLabelWhole("pausing");
        Save("pausing");
    }));
    EXPECT_TRUE(midLine.startsWith("Sending call-0001.wav (")) << midLine.toStdString();
    EXPECT_TRUE(midLine.contains(" of 6.0 MB, ")) << midLine.toStdString();
    // The bar and the line from the same event: the bar within the line's rounding.
    EXPECT_NEAR(midBar / 1e6, midShownMb, 0.05) << midLine.toStdString();
    EXPECT_EQ(midLink, courier::LinkState::Sending);
    // The tip names the file and its progress.
    EXPECT_TRUE(midTip.contains("\nSending call-0001.wav (")) << midTip.toStdString();
    EXPECT_TRUE(midTip.endsWith("\nQueue: 2 waiting, 0 given up")) << midTip.toStdString();
    EXPECT_EQ(pausingLine, "Pausing after call-0001.wav");
    EXPECT_EQ(pausingLink, courier::LinkState::Sending);
    EXPECT_EQ(testsupport::ReadFileBytes(again.root() + "/call-0001.wav").size(), 6'000'000u);

    // Paused once the file is done: its own badge; the next file waits.
    EXPECT_EQ(Read(window_.stateLine()), "Paused");
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Paused);
    // Paced at 8 MB/s: 6 MB take most of a second, or longer on a busy machine.
    const QString sentIn = Read(window_.statusLine());
    EXPECT_TRUE(QRegularExpression("^Sent in [0-9]+\\.[0-9]{2} s$").match(sentIn).hasMatch() &&
                sentIn != "Sent in 0.00 s")
        << sentIn.toStdString();
    const QString time = QString::fromStdString(clk::FormatDateTime(clk::Now()).substr(11));
    EXPECT_EQ(window_.lastTransferLine()->text(),
              "Last transfer: call-0001.wav at " + time + "; 1 file sent today");
    EXPECT_EQ(window_.queueLine()->text(), "Queue: 1 waiting, 0 given up");
    EXPECT_EQ(Entry("Resume uploads")->isEnabled(), true);
    ExpectEveryLabelWhole("paused");
    Save("paused");
    courier_.upload().tick();
    EXPECT_FALSE(std::filesystem::exists(again.root() + "/call-0002.wav"));

    // Resumed: connected, and the next file goes.
    Entry("Resume uploads")->trigger();
    EXPECT_FALSE(courier_.status().paused);
    EXPECT_EQ(Read(window_.stateLine()), "Connected to the FTP server");
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Connected);
    EXPECT_TRUE(TickWatchingTheTransfer([](double) {}));
    EXPECT_EQ(testsupport::ReadFileBytes(again.root() + "/call-0002.wav").size(), 6'000'000u);
    const QString secondTime = QString::fromStdString(clk::FormatDateTime(clk::Now()).substr(11));
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Connected);
    EXPECT_EQ(window_.queueLine()->text(), "Queue: 0 waiting, 0 given up");
    EXPECT_EQ(window_.lastTransferLine()->text(),
              "Last transfer: call-0002.wav at " + secondTime + "; 2 files sent today");
    ExpectEveryLabelWhole("sent");
    Save("sent");
}

// Long host, user, folder and file names, a long error and a long state line: nothing is
// cut off, names are shortened in the middle with the whole line in the tooltip, and the
// window keeps the width it has with short names.
TEST_F(WindowStatesTest, LongNamesKeepTheWindowWhole) {
    const desktop::StatusWindow reference;
    const int width = reference.sizeHint().width();
    const QString host = "recorder-archive-gateway.branch-office-0042.example.org";
    const QString user = "operator.with.a.rather.long.account.name.for.the.branch";
    const QString folder = "/recordings/2026/december/branch-office-0042/calls-for-review";
    SetConfig(keys::kServer, host.toStdString());
    SetConfig(keys::kUser, user.toStdString());
    SetConfig(keys::kRemoteDir, folder.toStdString());
    courier_.start();
    window_.showNormal();

    // Off: the configured names, each part on a line of its own, shortened in the middle
    // where it is longer than a line; the whole line in the tooltip.
    const QString whole = "Server: " + host + ":" + QString::fromStdString(Port()) +
                          "   User: " + user + "   Folder: " + folder;
    EXPECT_EQ(window_.serverLine()->toolTip(), whole);
    const QString shown = window_.serverLine()->text();
    const QStringList lines = shown.split(u'\n');
    ASSERT_EQ(lines.size(), 3) << shown.toStdString();
    EXPECT_TRUE(lines[0].startsWith("Server: recorder-")) << shown.toStdString();
    EXPECT_TRUE(lines[0].endsWith(".example.org:" + QString::fromStdString(Port())))
        << shown.toStdString();
    EXPECT_TRUE(lines[1].startsWith("User: operator.")) << shown.toStdString();
    EXPECT_TRUE(lines[1].endsWith(".branch")) << shown.toStdString();
    EXPECT_TRUE(lines[2].startsWith("Folder: /recordings/")) << shown.toStdString();
    EXPECT_TRUE(lines[2].endsWith("/calls-for-review")) << shown.toStdString();
    EXPECT_GE(shown.count(QChar(0x2026)), 2) << shown.toStdString();
    ExpectEveryLabelWhole("long-off");
    EXPECT_EQ(window_.width(), width);
    Save("long-off");

    // Failing for long: the longest state line and a long error.
    server_.stop();
    courier_.useServer("127.0.0.1", user.toStdString(), "pw-Secret42");
    courier_.connection().dropConnectionForTesting();
    for (int i = 0; i < 10; ++i) {
        if (courier_.connection().nextAttemptAt()) clock_.Advance(std::chrono::seconds(60));
        courier_.connection().attempt();
    }
    EXPECT_EQ(Read(window_.stateLine()), "Cannot reach the FTP server: attempt 11 in 60 s");
    // The unit stays with its number.
    EXPECT_TRUE(window_.stateLine()->text().endsWith(QStringLiteral(u"60\u00a0s")));
    ExpectEveryLabelWhole("long-failing");
    EXPECT_EQ(window_.width(), width);
    Save("long-failing");

    // Sending a file of a long name into the long folder, as the long user.
    ftptest::FtpServer again({.user = user.toStdString(),
                              .args = {"--paced-upload-rate", "8000000", "--data-rcvbuf", "4096"}});
    SetConfig(keys::kPort, std::to_string(again.port()));
    SetConfig(keys::kPassword, again.password());
    courier_.useServer("127.0.0.1", user.toStdString(), again.password());
    clock_.Advance(std::chrono::seconds(60));
    courier_.connection().attempt();
    ASSERT_TRUE(courier_.connection().connected()) << courier_.status().lastError.toStdString();
    const std::string name =
        "branch-office-0042-line-07-2026-12-21-11-09-09-caller-0123456789-agent-17.wav";
    const std::string local = folder_.tempDir() + "/" + name;
    testsupport::WriteFileBytes(local, std::string(6'000'000, 'a'));
    store::QueueDb(folder_.queueFile()).append({local, name});
    EXPECT_TRUE(TickWatchingTheTransfer([&](double) {
        ExpectEveryLabelWhole("long-sending");
        EXPECT_EQ(window_.width(), width);
        Save("long-sending");
    }));
    EXPECT_EQ(testsupport::ReadFileBytes(again.root() + folder.toStdString() + "/" + name).size(),
              6'000'000u);
    // The long name gives way in the middle; the time and the count stay.
    const QString last = window_.lastTransferLine()->text();
    EXPECT_TRUE(last.startsWith("Last transfer: branch-")) << last.toStdString();
    EXPECT_TRUE(last.contains(QChar(0x2026))) << last.toStdString();
    EXPECT_TRUE(last.endsWith("17.wav at " +
                              QString::fromStdString(clk::FormatDateTime(clk::Now()).substr(11)) +
                              "; 1 file sent today"))
        << last.toStdString();
    EXPECT_EQ(window_.lastTransferLine()->toolTip(), courier_.status().lastTransferLine);
    ExpectEveryLabelWhole("long-sent");
    EXPECT_EQ(window_.width(), width);
    Save("long-sent");
}

// A cut and a stalled transfer and a refused certificate, read where an operator reads them:
// the window's status line and last error, the activity log, ftpcourier-ctl status
// and, for the pair given up, FtpFailed's ERROR column (ftpcourier-ctl queue failed). Each
// is the same words in every place, there once, and names no call and no code.
TEST_F(WindowStatesTest, FailuresReadTheSameInTheWindowTheLogAndTheControlTool) {
    // ftpcourier-ctl status reads the activity log of a running program: the test is it.
    store::InstanceLock running(store::SettingsStore::DefaultPath());
    ASSERT_TRUE(running.acquire());
    const ftp::Timeouts before = ftp::GetTimeouts();
    ftp::Timeouts shorter = before;
    shorter.dataMs = 300;
    shorter.replyMs = 1000;
    ftp::SetTimeouts(shorter);
    const ftptest::TestCertificate cert = ftptest::MakeCertificate(folder_.tempDir(), "self");
    courier_.start();
    window_.showNormal();

    struct Row {
        const char* what;
        std::vector<std::string> serverArgs;
        const char* pin;    // Pin in the store ("": none)
        int64_t fileBytes;  // the file to send (0: the attempt to connect fails)
        bool givenUp;       // the file fails again a day later, and is given up
        const char* text;   // what is read, as a pattern; PORT stands for the server's port
    };
    const std::string wrongPin(64, 'A');
    const Row rows[] = {
        {"stalled",
         {"--stall-data"},
         "",
         32 << 20,
         true,
         "Connection to 127\\.0\\.0\\.1:PORT timed out while sending call-17\\.wav "
         "\\([0-9]+\\.[0-9] of 33\\.6 MB sent\\)"},
        {"cut",
         {"--cut-first-stor", "1200000", "--data-rcvbuf", "4096"},
         "",
         3'000'000,
         false,
         "Connection to 127\\.0\\.0\\.1:PORT lost while sending call-17\\.wav "
         "\\([0-9]\\.[0-9] of 3\\.0 MB sent\\)"},
        {"certificate",
         {"--tls-cert", cert.serverPem},
         wrongPin.c_str(),
         0,
         false,
         "Certificate of 127\\.0\\.0\\.1:PORT refused: not the pinned one: .*"},
    };
    const auto ctl = [](const std::vector<std::string>& args) {
        const testsupport::ProcessResult r = testsupport::RunProcess(FTPCOURIER_CTL, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ftptest::FtpServer server({.args = row.serverArgs});
        SetConfig(keys::kPort, std::to_string(server.port()));
        store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, row.pin);
        courier_.useServer("127.0.0.1", server.user(), server.password());
        const std::string local = folder_.tempDir() + "/call-17.wav";
        if (row.fileBytes > 0) {
            testsupport::WriteFileBytes(local,
                                        std::string(static_cast<size_t>(row.fileBytes), 'a'));
            store::QueueDb(folder_.queueFile()).append({local, "call-17.wav"});
        }
        // An attempt, and for a file one more a day later: a pair that fails for a day is
        // given up even where every failure was the connection's.
        for (const auto wait : {std::chrono::hours(1), std::chrono::hours(25)}) {
            clock_.Advance(wait);
            courier_.connection().attempt();
            if (row.fileBytes == 0) break;
            ASSERT_TRUE(courier_.connection().connected())
                << courier_.status().lastError.toStdString();
            courier_.upload().tick();
            if (!row.givenUp) break;
        }
        const std::string error = courier_.status().lastError.toStdString();
        std::string pattern = row.text;
        pattern.replace(pattern.find("PORT"), 4, std::to_string(server.port()));
        EXPECT_TRUE(std::regex_match(error, std::regex(pattern))) << error;
        // No call's name, no code standing alone: past the server's address, no number of
        // three digits or more (a size has its decimal point, a fingerprint its colons).
        std::string words = error;
        words.erase(0, words.find(std::to_string(server.port())) + 5);
        for (size_t at; (at = words.find("SHA-256")) != std::string::npos;) words.erase(at, 7);
        EXPECT_FALSE(
            std::regex_search(words, std::regex("(^|[^0-9A-Fa-f:.])[0-9]{3,}($|[^0-9A-Fa-f:.])")))
            << error;
        for (const char* call : {"error code", "Internet", "Ftp", "errno", "Message:"})
            EXPECT_EQ(error.find(call), std::string::npos) << error;

        // The window: the status line, the last error with its time.
        const QString text = QString::fromStdString(error);
        EXPECT_EQ(Read(window_.statusLine()), text);
        EXPECT_EQ(Read(window_.lastErrorLine()),
                  "Last error (" + courier_.status().lastErrorAt + "): " + text);
        // The activity log: the attempt's line, and for the pair given up that line too.
        std::ifstream in(store::ActivityLog::DefaultPath());
        std::stringstream activity;
        activity << in.rdbuf();
        const std::string failed = row.fileBytes > 0
                                       ? "Upload of " + local + " as call-17.wav failed: " + error
                                       : "failed (next attempt in ";
        EXPECT_GE(count(activity.str(), failed), 1u) << activity.str();
        // ftpcourier-ctl status: the last error once, in the same words.
        const std::string status = ctl({"status"});
        std::istringstream statusLines(status);
        std::string lastError;
        for (std::string line; std::getline(statusLines, line);) {
            if (line.starts_with("Last error: ")) lastError = line;
        }
        EXPECT_EQ(count(lastError, error), 1u) << status;
        if (row.fileBytes > 0 && !row.givenUp) {
            EXPECT_NE(lastError.find(failed), std::string::npos) << status;
            EXPECT_EQ(store::QueueDb(folder_.queueFile()).rows().size(), 1u);  // it waits
        } else if (row.fileBytes > 0) {
            EXPECT_NE(lastError.find("Gave up " + local + " as call-17.wav after "),
                      std::string::npos)
                << status;
            EXPECT_GE(count(activity.str(), "Gave up " + local + " as call-17.wav after "), 1u);
            // FtpFailed's ERROR column, as ftpcourier-ctl queue failed prints it.
            const std::string given = ctl({"queue", "failed", folder_.appDir()});
            const size_t newest = given.rfind('\n', given.size() - 2);  // oldest first
            std::vector<std::string> fields;
            std::istringstream fieldText(
                given.substr(newest == std::string::npos ? 0 : newest + 1));
            for (std::string field; std::getline(fieldText, field, '\t');) fields.push_back(field);
            if (!fields.empty() && fields.back().ends_with('\n')) fields.back().pop_back();
            ASSERT_EQ(fields.size(), 5u) << given;
            EXPECT_EQ(fields[4], error);
        } else {
            EXPECT_NE(lastError.find("Connect attempt "), std::string::npos) << status;
        }
        store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, "");
        courier_.connection().dropConnectionForTesting();
    }
    ftp::SetTimeouts(before);
}

TEST_F(WindowStatesTest, TrayMenuActions) {
    courier_.start();
    ASSERT_NE(window_.trayIcon(), nullptr);
    QMenu& menu = Menu();
    ASSERT_EQ(menu.actions().size(), 5);
    QStringList texts;
    for (const QAction* action : menu.actions()) texts << action->text();
    EXPECT_EQ(texts, (QStringList{"Show status", "Connect now", "Open log folder", "Pause uploads",
                                  "Copy last error"}));

    // Show status brings the minimized window back.
    ASSERT_TRUE(window_.isMinimized() || window_.isHidden());
    menu.actions()[0]->trigger();
    EXPECT_TRUE(window_.isVisible());
    EXPECT_FALSE(window_.isMinimized());

    // Connect now, with automatic connecting off: the login is read and the attempt runs
    // from the event loop; connected, the entry is disabled.
    ASSERT_FALSE(courier_.connection().connected());
    Entry("Connect now")->trigger();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (window_.trayIcon()->link() != courier::LinkState::Connected &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(window_.trayIcon()->link(), courier::LinkState::Connected);
    EXPECT_EQ(Read(window_.stateLine()), "Connected to the FTP server");
    EXPECT_FALSE(Entry("Connect now")->isEnabled());

    // The log folder goes to the file manager.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    Entry("Open log folder")->trigger();
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toLocalFile().toStdString(), store::ActivityLog::DefaultFolder());
    EXPECT_TRUE(QDir(catcher.urls[0].toLocalFile()).exists());

    // The last error goes to the clipboard.
    server_.stop();
    courier_.useServer("127.0.0.1", "courier", "pw-Secret42");
    courier_.connection().attempt();
    Entry("Copy last error")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), courier_.status().lastErrorLine);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("connection refused"));
}

// The lines a wrapping LABEL shows its text in, as a layout of its font breaks them at its
// width, each without the spaces at its ends.
QStringList ShownLines(const QLabel* label) {
    const int m = label->margin();
    const int width = label->contentsRect().marginsRemoved(QMargins(m, m, m, m)).width();
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << label->text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// A long state line wraps, but no line of it holds one short word alone (a lone "s" or
// "试"): in each language, at every length that moves the break across the last words, at
// the scale of the run (the test command runs it at 1x and 2x).
TEST(StateLineWrapTest, NoLineHoldsALoneShortWord) {
    desktop::StatusWindow window;
    struct Row {
        courier::Language language;
        QString filler;  // put in front, one more at a time, to move the breaks
    };
    const Row rows[] = {{courier::Language::English, QStringLiteral("now ")},
                        {courier::Language::SimplifiedChinese, QStringLiteral("请")},
                        {courier::Language::TraditionalChinese, QStringLiteral("請")}};
    // A word of four letters at most, or of two Chinese characters (each one a word).
    const auto lone = [](const QString& line, courier::Language language) {
        const QStringList words = QString(line)
                                      .replace(QChar(0x00a0), u' ')
                                      .remove(QChar(0x2060))
                                      .split(u' ', Qt::SkipEmptyParts);
        return words.size() == 1 && words[0].size() <= (courier::IsChinese(language) ? 2 : 4);
    };
    for (const Row& row : rows) {
        window.languageChosen(row.language);
        int wrapped = 0;
        for (const auto& [attempt, wait] : {std::pair{2, 3}, std::pair{11, 60}}) {
            const QString state =
                courier::TextOf(row.language, courier::Str::CannotReachWait).arg(attempt).arg(wait);
            for (int n = 0; n <= 40; ++n) {
                window.stateLineChanged(row.filler.repeated(n) + state);
                const QStringList lines = ShownLines(window.stateLine());
                SCOPED_TRACE(lines.join(u'|').toStdString());
                wrapped += lines.size() > 1 ? 1 : 0;
                for (const QString& line : lines)
                    EXPECT_FALSE(lines.size() > 1 && lone(line, row.language));
            }
        }
        EXPECT_GT(wrapped, 20);  // the rows reach the wrapping they are there for
    }
}

TEST(TrayIconPictures, OneDistinctIconPerState) {
    std::set<qint64> seen;
    std::set<QRgb> badges;
    for (courier::LinkState link :
         {courier::LinkState::Off, courier::LinkState::Connecting, courier::LinkState::Connected,
          courier::LinkState::Sending, courier::LinkState::Failing, courier::LinkState::Paused}) {
        const QImage image = desktop::TrayIcon::IconFor(link).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull());
        // The badge sits in the lower right corner.
        badges.insert(image.pixel(24, 24));
    }
    EXPECT_EQ(badges.size(), 6u);
}

}  // namespace

#include "WindowStatesTest.moc"
