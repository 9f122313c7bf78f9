#pragma once
// The thin window-system layer: the yield the core is given, message boxes and the
// program's icon.
#include <QIcon>
#include <QString>

// Lets every pending window message and timer tick run, then returns. Called twice per
// transfer chunk, so it must stay cheap. Runs other handlers re-entrantly.
void processPendingEvents();

// Modal message box with one OK button and the application's default title. Blocks until
// the user closes it.
void ShowMessageBox(const QString& text);

// The program's icon (window and tray), compiled into the binary.
QIcon AppIcon();
