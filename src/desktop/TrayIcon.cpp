#include "desktop/TrayIcon.h"

#include <QWidget>
#include <QWindow>

TrayIcon::TrayIcon(QWidget& window, const QString& tip) : icon_(window.windowIcon()) {
    // Every activation of the icon arrives here; only the double click has a meaning.
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &window,
                     [&window](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::DoubleClick) RestoreFromTray(window);
                     });
    icon_.setToolTip(tip);
    icon_.show();
}

TrayIcon::~TrayIcon() { icon_.hide(); }

bool TrayIcon::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void HideToTray(QWidget& window) {
    window.hide();
    // Drop the native window as well. A hidden X window keeps the "start iconic" hint of
    // its minimized state and still receives state changes from the window manager; on
    // the next restore that stale state made the manager iconify the window again.
    if (window.windowHandle() != nullptr) window.windowHandle()->destroy();
}

void RestoreFromTray(QWidget& window) {
    // A hidden window gets a fresh native window that starts in the normal state: the
    // window's own record of the state is reset too, as the widget does not pass its
    // state on while it has no native window.
    if (window.isHidden() && window.windowHandle() != nullptr) {
        window.windowHandle()->destroy();
        window.windowHandle()->setWindowStates(Qt::WindowNoState);
    }
    window.showNormal();
    window.raise();
    window.activateWindow();
}
