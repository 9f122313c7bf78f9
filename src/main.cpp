// ftpcourier: the tray-resident FTP uploader. No command-line options of its own; its
// configuration comes from the settings store and the files beside the program.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <exception>

#include "desktop/StopSignals.h"
#include "service/Form1.h"

int main(int argc, char** argv) {
    // The text layer reads the locale's character set for the files it writes.
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    Form1 form;
    // A stop from the service manager, Ctrl-C or the session ending takes the same road as
    // the companion's exit order: the shutdown runs, "Date" is stamped, the status is 0.
    // Installed before start-up, so a signal during a slow start-up is not a plain kill.
    try {
        InstallStopSignals([&form] { form.UnloadWindow(0); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ftpcourier: %s\n", e.what());
    }
    form.Form_Load();
    form.ShowAsLoaded();
    // The exit code is the one UnloadWindow asked for (0 on the companion's order, 75
    // after the restart countdown). The window outlives the loop: see UnloadWindow.
    return app.exec();
}
