// The window's life cycle: start-up, the companion's flag poll, the program's own exit
// order and the shutdown.
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <string>

#include "desktop/Locale.h"
#include "desktop/Sockets.h"
#include "desktop/Tray.h"
#include "desktop/WindowSystem.h"
#include "ftp/cFTP.h"
#include "service/Form1.h"
#include "service/Globals.h"
#include "service/Trap.h"
#include "store/AppPath.h"
#include "store/Clock.h"
#include "store/IniFile.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

namespace {

// Bound for a moment at start-up: it fails while another program holds the port.
constexpr uint16_t kProbePort = 1434;
constexpr uint32_t kBalloonTimeoutMs = 10000;

std::string ReadFlag(const char* key, const char* defaultValue) {
    return ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, defaultValue);
}

void WriteFlag(const char* key, const std::string& value) {
    WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}

std::string ReadConfig(const char* key, const char* defaultValue) {
    return ReadSetting(keys::kConfigApp, keys::kConfigSection, key, defaultValue);
}

void StampDate() { WriteFlag(keys::kDate, clk::FormatGeneralDate(clk::Now())); }

// The language named in "RECini.ini", else the one of the system's locale.
int32_t ChooseLanguageBase() {
    const std::string choice = ReadIniString(gAppPath + "RECini.ini", "Language", "Auto", "", 100);
    if (choice == "Chinese(Simplified)") return 1000;
    if (choice == "Chinese(Traditional)") return 2000;
    if (choice == "English") return 3000;
    switch (SystemDefaultLCID()) {
        case 1028:  // Taiwan
        case 3076:  // Hong Kong
        case 5124:  // Macao
            return 2000;
        case 2052:  // People's Republic of China
            return 1000;
        default:  // Singapore included
            return 3000;
    }
}

}  // namespace

void Form1::Form_Load() {
    RunTrapped([this] { LoadSteps(); }, [] { return "Load"; });
}

void Form1::LoadSteps() {
    SocketsInitialize();
    WriteFlag(keys::kRunning, keys::kTrue);
    // The program lives in the tray: neither a message box closed while the window is
    // hidden nor the window's own close may end it; only UnloadWindow does.
    QApplication::setQuitOnLastWindowClosed(false);
    gAppPath = AppPath().toStdString();
    if (gAppPath.empty() || gAppPath.back() != '/') gAppPath += '/';
    gUploadTotal = 0;
    ProbeUdpPort(kProbePort);
    gLanguageBase = ChooseLanguageBase();
    setWindowState(windowState() | Qt::WindowMinimized);
    gConnectionString = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + gAppPath +
                        "FTPmdb.Data;Persist Security Info=False";
    const QString caption = QStringLiteral("FTP Server (") + Str(101) + QStringLiteral(")");
    setWindowTitle(caption);
    Label3[1]->setText(QString::fromStdString(ReadFlag(keys::kMemo, "")));
    if (TrimSpaces(Label3[1]->text().toStdString()).empty()) {
        gUploadTotal = 0;
    } else {
        gUploadTotal =
            LeadingNumber(ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kTotal, 0LL));
    }
    OpenDatabase();
    TimerFile.start();
    StampDate();
    AddTrayIcon(this, caption, QString(), 0, kBalloonTimeoutMs);
    Timer1.start();

    mFTP = std::make_unique<cFTP>();
    mFTP->SetModePassive();
    // The companion's files are call recordings: in ASCII mode a server may rewrite their
    // line ends and corrupt them.
    mFTP->SetTransferBinary();
    mFTP->FileTransferProgress = [this](int32_t& lCurrentBytes, int32_t& lTotalBytes) {
        mFTP_FileTransferProgress(lCurrentBytes, lTotalBytes);
    };
    mFTP->Yield = DoEvents;

    mAutoFlag = ReadConfig(keys::kAutoConnect, "N");
    if (mAutoFlag != "Y") return;
    mRetryCount = 1;
    gConnected = true;  // Timer4's first attempt sets the real value
    gServerName = ReadConfig(keys::kServer, "");
    mServerAddress = GetHostAddress(gServerName);
    mUser = ReadConfig(keys::kUser, "");
    mPassword = ReadConfig(keys::kPassword, "");
    ShowConnectingDisplay();
    Timer4.start();
}

void Form1::ShowConnectingDisplay() {
    Picture2->setVisible(true);
    Label1[0]->setText(Str(430));
    Label1[1]->setText(Str(423) + QString::fromStdString(mServerAddress) + QStringLiteral("  ") +
                       Str(424) + QString::fromStdString(mUser));
    Label2->setText(QString());
    pb->setVisible(false);
}

void Form1::Timer1_Timer() {
    RunTrapped(
        [this] {
            if (ReadFlag(keys::kUploadRequest, keys::kFalse) == keys::kTrue) {
                WriteFlag(keys::kUploadRequest, keys::kFalse);
                Timer5.start();
            }
            if (ReadFlag(keys::kRunning, keys::kFalse) == keys::kFalse) {
                mAllowUnload = true;
                UnloadWindow(0);
            }
        },
        [] { return "Timer1"; });
}

void Form1::UnloadWindow(int exitCode) {
    mAllowUnload = true;
    // The order can come twice: from the flag poll run inside a transfer that itself runs
    // inside an earlier shutdown's yield, or from the countdown in the same moment.
    if (mUnloadStarted) return;
    mUnloadStarted = true;
    mExitCode = exitCode;
    close();  // the close request, let through now
    Form_Unload();
    mUnloaded = true;
    hide();
    // The window object stays alive until the event loop has returned in main(): a
    // transfer interrupted by this shutdown returns into it, fails on the closed session
    // and the upload tick sees Unloaded().
    QCoreApplication::exit(exitCode);
}

void Form1::Form_Unload() {
    RunTrapped([this] { UnloadSteps(); }, [] { return "Unload"; });
}

void Form1::UnloadSteps() {
    SocketsCleanup();
    RemoveTrayIcon(this);
    if (mFTP) mFTP->CloseConnection();
    Timer4.stop();
    Timer5.stop();
    mTimer5Retry.stop();
    Timer1.stop();
    TimerFile.stop();
    CloseDatabase();
    // Nothing to release for the window: main() owns it and destroys it after the event
    // loop. The held byte count goes out first, so "Date" is the last write.
    mFlushTimer.stop();
    Settings().Flush();
    // A transfer interrupted by this shutdown ends as a failed one once the loop runs
    // again, but after "Date" nothing may be written: its file stops being "under
    // transfer" here, or the companion would show it so until the next run's upload.
    if (gUploading) WriteFlag(keys::kFileName, "");
    StampDate();
}
