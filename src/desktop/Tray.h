#pragma once
// The tray icon of the main window, and its double-click restore.
#include <QString>
#include <cstdint>

class QWidget;

// Adds the icon with TIP (or updates tip and balloon when it exists). The balloon is shown
// only for a non-empty BALLOONTEXT.
void AddTrayIcon(QWidget* form, const QString& tip, const QString& balloonText,
                 uint32_t balloonFlags, uint32_t balloonTimeoutMs);
// Removes the icon; nothing happens when none was added.
void RemoveTrayIcon(QWidget* form);
// True while the icon exists (the role of the replaced window procedure).
bool TrayIconPresent();
// True when the desktop has a system tray at all; without one a minimized window is not
// hidden, or it could never be reached again.
bool TrayAvailable();
