// ftpcourier: the tray-resident FTP uploader. Its configuration comes from the settings
// store and the files beside the program; the only options are --help and --version.
#include <QApplication>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "courier/Courier.h"
#include "desktop/ShowRequests.h"
#include "desktop/StatusWindow.h"
#include "desktop/StopSignals.h"
#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"
#include "ftp/LogSink.h"
#include "store/ActivityLog.h"
#include "store/AppPath.h"
#include "store/CoreDumps.h"
#include "store/InstanceLock.h"
#include "store/Log.h"
#include "store/SettingsStore.h"
#include "store/Version.h"

namespace {

constexpr const char* kHelp =
    "usage: ftpcourier [--help | --version]\n"
    "Runs in the system tray and sends the files the companion names to the configured FTP\n"
    "server. It takes its configuration from the settings store\n"
    "  $XDG_CONFIG_HOME/ftpcourier/settings.db (set it up with ftpcourier-ctl configure)\n"
    "and its queue, billing file and language file from its application folder: its own\n"
    "folder where that is writable and holds FTPmdb.Data, else $XDG_DATA_HOME/ftpcourier/\n"
    "(made at the first start). Events are written to\n"
    "$XDG_STATE_HOME/ftpcourier/activity.log and to stderr.\n"
    "Exit status: 0 after the stop order or a stop signal, 78 when start-up failed, 2 for\n"
    "an unknown option, 1 without a display; a second instance for the same settings store\n"
    "shows the running one's window and leaves at once with 0. An unreachable server never\n"
    "ends it: it keeps trying, at least once a minute.\n";

bool HasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt aborts when its window-system plug-in finds no display; say so in one line instead.
bool DisplayAvailable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0 &&
        std::strncmp(platform, "wayland", 7) != 0) {
        return true;  // offscreen, minimal, vnc...: no display needed
    }
    return HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY");
}

// Exit status of a start-up that failed (a configuration error, as sysexits has it): not
// the stop order's 0, so the service manager and the operator see it.
constexpr int kExitStartupFailed = 78;

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the password.
    store::DisableCoreDumps();
    if (argc > 1) {
        const std::string_view option = argv[1];
        if (argc == 2 && (option == "--help" || option == "-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (argc == 2 && option == "--version") {
            std::puts("ftpcourier " FTPCOURIER_VERSION);
            return 0;
        }
        // A mistyped option must not start a second uploader by surprise.
        std::fprintf(stderr, "ftpcourier: unknown option %s (see ftpcourier --help)\n", argv[1]);
        return 2;
    }
    if (!DisplayAvailable()) {
        store::ReportOnStderr(store::Priority::Failure,
                              "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
        return 1;
    }
    // The text layer reads the locale's character set for the files it writes.
    std::setlocale(LC_ALL, "");
    // One instance per settings store: a second one (menu and autostart both) shows the
    // running one's window and leaves at once, before it shows anything itself.
    std::unique_ptr<store::InstanceLock> instance;
    std::string appFolder;
    try {
        const std::string storePath = store::SettingsStore::DefaultPath();
        instance = std::make_unique<store::InstanceLock>(storePath);
        if (!instance->acquire()) {
            const bool shown = store::InstanceLock::AskToShowWindow(storePath);
            store::ReportOnStderr(store::Priority::Info,
                                  "already running (pid " + std::to_string(instance->holder()) +
                                      "); " + (shown ? "its window is shown; " : "") +
                                      "this one exits");
            return 0;
        }
        // Installed where it cannot keep its files beside itself, it keeps them in the
        // user's data folder, made at the first start.
        const std::string ownFolder = store::ExecutableFolder();
        appFolder = store::ApplicationFolder(ownFolder);
        if (appFolder != ownFolder) store::PrepareUserAppFolder(appFolder);
    } catch (const std::exception& e) {
        store::ReportOnStderr(store::Priority::Failure,
                              std::string("start-up failed: ") + e.what());
        return kExitStartupFailed;
    }
    QApplication app(argc, argv);
    // The FTP client's trapped failures go to the same diagnostic log as the core's.
    ftp::SetLogSink([](std::string_view line) { store::WriteLog(std::string(line)); });
    // The program lives in the tray: the window's own close never ends it; only the core's
    // stop does.
    QApplication::setQuitOnLastWindowClosed(false);
    desktop::StatusWindow window;
    // All three outlive the event loop: a transfer interrupted by the shutdown returns into
    // them.
    desktop::PacedEvents pacedEvents;
    courier::Courier courier(store::Settings(), appFolder, window,
                             [&pacedEvents] { pacedEvents(); });
    window.setPauseHandler([&courier](bool paused) { courier.setPaused(paused); });
    window.setConnectHandler([&courier] { courier.connectNow(); });
    // A stop from the service manager, Ctrl-C or the session ending takes the same road as
    // the companion's exit order: the shutdown runs, "Date" is stamped, the status is 0.
    // Installed before start-up, so a signal during a slow start-up is not a plain kill.
    try {
        desktop::InstallStopSignals([&courier](int signal) {
            const char* name = sigabbrev_np(signal);
            courier.stop(0, "signal SIG" + std::string(name != nullptr ? name : "?"));
        });
    } catch (const std::exception& e) {
        store::ReportOnStderr(store::Priority::Failure, e.what());
    }
    if (!courier.start()) return kExitStartupFailed;  // the core logged why
    window.showAsStarted();
    // A second start asks for the window. Without the socket the program runs on; a
    // second start then only says that it leaves.
    desktop::ShowRequestListener showRequests;
    if (!showRequests.listen(store::InstanceLock::SocketPath(store::SettingsStore::DefaultPath()),
                             [&window] { desktop::RestoreFromTray(window); })) {
        store::ReportOnStderr(store::Priority::Failure, showRequests.error());
    }
    // The exit code is the one the core asked for (0 on the companion's order and stop
    // signals).
    return app.exec();
}
