// placeholder, replaced by the window-system layer
#include "desktop/WindowSystem.h"
#include <QCoreApplication>
void DoEvents() { QCoreApplication::processEvents(); }
void MsgBox(const QString&) {}
QString LoadResString(int) { return {}; }
QString AppPath() { return QStringLiteral("./"); }
