#pragma once
// The tray icon of the main window, and its double-click restore. GUI thread only.
#include <QString>
#include <cstdint>

class QWidget;

// Adds the icon with TIP (or updates tip and balloon when it exists); the icon is the
// window's icon and belongs to FORM. The balloon, titled TIP, is shown only for a
// non-empty BALLOONTEXT; BALLOONFLAGS 1, 2, 3 give it the information, warning or error
// icon. Where the desktop has no tray the icon is recorded but nothing is shown.
void AddTrayIcon(QWidget* form, const QString& tip, const QString& balloonText,
                 uint32_t balloonFlags, uint32_t balloonTimeoutMs);
// Removes the icon; nothing happens when none was added.
void RemoveTrayIcon(QWidget* form);
// True while the icon exists (the role of the replaced window procedure).
bool TrayIconPresent();
// True when the desktop has a system tray at all; without one a minimized window is not
// hidden, or it could never be reached again.
bool TrayAvailable();
// Hides FORM into the tray (the reaction to a real minimize where a tray exists).
void HideToTray(QWidget* form);
// What a double click on the icon does: FORM ends up visible, in the normal state and in
// front.
void RestoreFromTray(QWidget* form);
