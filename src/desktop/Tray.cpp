// placeholder, replaced by the tray implementation
#include "desktop/Tray.h"
void AddTrayIcon(QWidget*, const QString&, const QString&, uint32_t, uint32_t) {}
void RemoveTrayIcon(QWidget*) {}
bool TrayIconPresent() { return false; }
bool TrayAvailable() { return false; }
