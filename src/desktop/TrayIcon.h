#pragma once
// The program's icon in the system tray. A double click brings the status window back.
// GUI thread only.
#include <QString>
#include <QSystemTrayIcon>

class QWidget;

class TrayIcon {
  public:
    // Shows the window's icon with TIP in the tray (recorded but not shown where the
    // desktop has no tray). WINDOW, owned by the caller, must outlive the icon.
    TrayIcon(QWidget& window, const QString& tip);
    ~TrayIcon();  // removes the icon
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void setToolTip(const QString& tip) { icon_.setToolTip(tip); }
    QString toolTip() const { return icon_.toolTip(); }
    const QSystemTrayIcon& icon() const { return icon_; }

    // True when the desktop has a system tray at all; without one a minimized window is
    // not hidden, or it could never be reached again.
    static bool trayAvailable();

  private:
    QSystemTrayIcon icon_;
};

// Hides WINDOW into the tray (the reaction to a real minimize where a tray exists).
void HideToTray(QWidget& window);
// What a double click on the icon does: WINDOW ends up visible, in the normal state and in
// front.
void RestoreFromTray(QWidget& window);
