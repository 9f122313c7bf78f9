#pragma once
// The thin window-system layer the service relies on: the yield, message boxes, the string
// table and the application folder.
#include <QString>

// Let every pending window message and timer tick run, then return.
void DoEvents();

// Modal message box with one OK button and the application's default title.
void MsgBox(const QString& text);

// Entry ID of the compiled-in string table (empty when there is none).
QString LoadResString(int id);

// Folder of the executable; ends in '/' (sets nothing by itself).
QString AppPath();
