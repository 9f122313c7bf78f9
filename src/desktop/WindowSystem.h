#pragma once
// The thin window-system layer the service relies on: the yield, message boxes, the string
// table, the window icon and the application folder.
#include <QIcon>
#include <QString>

// Lets every pending window message and timer tick run, then returns. Called twice per
// transfer chunk, so it must stay cheap. Runs other handlers re-entrantly.
void DoEvents();

// Modal message box with one OK button and the application's default title. Blocks until
// the user closes it.
void MsgBox(const QString& text);

// Entry ID of the compiled-in string table (empty when there is none).
QString LoadResString(int id);

// The program's icon (window and tray), compiled into the binary.
QIcon AppIcon();

// Folder of the executable as text, ending in '/'. Sets nothing by itself.
QString AppPath();

// Tests point the application folder at a temporary one; an empty FOLDER restores the
// executable's folder.
void SetAppPathForTesting(const QString& folder);
