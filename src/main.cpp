// ftpcourier: the tray-resident FTP uploader. No command-line options of its own; its
// configuration comes from the settings store and the files beside the program.
#include <QApplication>
#include <clocale>

#include "service/Form1.h"

int main(int argc, char** argv) {
    // The text layer reads the locale's character set for the files it writes.
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    Form1 form;
    form.Form_Load();
    form.ShowAsLoaded();
    // The exit code is the one UnloadWindow asked for (0 on the companion's order, 75
    // after the restart countdown). The window outlives the loop: see UnloadWindow.
    return app.exec();
}
