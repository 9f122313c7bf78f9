// ftpcourier: the tray-resident FTP uploader. No command-line options of its own; its
// configuration comes from the settings store and the files beside the program.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "courier/Courier.h"
#include "desktop/StatusWindow.h"
#include "desktop/StopSignals.h"
#include "desktop/WindowSystem.h"
#include "ftp/LogSink.h"
#include "store/AppPath.h"
#include "store/Log.h"
#include "store/SettingsStore.h"

int main(int argc, char** argv) {
    // The text layer reads the locale's character set for the files it writes.
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    // The FTP client's trapped failures go to the same diagnostic log as the core's.
    ftp::SetLogSink([](std::string_view line) { WriteLog(std::string(line)); });
    // The program lives in the tray: neither a message box closed while the window is
    // hidden nor the window's own close may end it; only the core's stop does.
    QApplication::setQuitOnLastWindowClosed(false);
    StatusWindow window;
    // All three outlive the event loop: a transfer interrupted by the shutdown returns into
    // them.
    PacedEvents pacedEvents;
    Courier courier(Settings(), ExecutableFolder(), window, [&pacedEvents] { pacedEvents(); });
    // A stop from the service manager, Ctrl-C or the session ending takes the same road as
    // the companion's exit order: the shutdown runs, "Date" is stamped, the status is 0.
    // Installed before start-up, so a signal during a slow start-up is not a plain kill.
    try {
        InstallStopSignals([&courier] { courier.stop(0); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftpcourier: %s\n", e.what());
    }
    courier.start();
    window.showAsStarted();
    // The exit code is the one the core asked for (0 on the companion's order and stop
    // signals, 75 after the restart countdown).
    return app.exec();
}
