#include "desktop/Tray.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdint>

namespace {

// The tray module's one record of whether the icon exists and its clicks reach
// TrayWindowProc: null while none is installed. A QPointer, so that an icon destroyed
// together with its window never dangles.
QPointer<QSystemTrayIcon> gPrevWndProc;

QSystemTrayIcon::MessageIcon BalloonIcon(uint32_t balloonFlags) {
    switch (balloonFlags & 3u) {
        case 1:
            return QSystemTrayIcon::Information;
        case 2:
            return QSystemTrayIcon::Warning;
        case 3:
            return QSystemTrayIcon::Critical;
        default:
            return QSystemTrayIcon::NoIcon;
    }
}

// Every activation of the icon arrives here; only the double click has a meaning.
void TrayWindowProc(QWidget* form, QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) RestoreFromTray(form);
}

}  // namespace

void AddTrayIcon(QWidget* form, const QString& tip, const QString& balloonText,
                 uint32_t balloonFlags, uint32_t balloonTimeoutMs) {
    const bool adding = gPrevWndProc.isNull();
    if (adding) {
        gPrevWndProc = new QSystemTrayIcon(form->windowIcon(), form);
        QObject::connect(
            gPrevWndProc.data(), &QSystemTrayIcon::activated, form,
            [form](QSystemTrayIcon::ActivationReason reason) { TrayWindowProc(form, reason); });
    }
    gPrevWndProc->setToolTip(tip);
    if (adding) gPrevWndProc->show();
    if (!balloonText.isEmpty()) {
        gPrevWndProc->showMessage(
            tip, balloonText, BalloonIcon(balloonFlags),
            static_cast<int>(std::min<uint32_t>(balloonTimeoutMs, INT32_MAX)));
    }
}

void RemoveTrayIcon(QWidget*) {
    if (gPrevWndProc.isNull()) return;
    gPrevWndProc->hide();
    delete gPrevWndProc.data();
    gPrevWndProc = nullptr;
}

bool TrayIconPresent() { return !gPrevWndProc.isNull(); }

bool TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void HideToTray(QWidget* form) {
    form->hide();
    // Drop the native window as well. A hidden X window keeps the "start iconic" hint of
    // its minimized state and still receives state changes from the window manager; on
    // the next restore that stale state made the manager iconify the window again.
    if (form->windowHandle() != nullptr) form->windowHandle()->destroy();
}

void RestoreFromTray(QWidget* form) {
    // A hidden window gets a fresh native window that starts in the normal state: the
    // window's own record of the state is reset too, as the widget does not pass its
    // state on while it has no native window.
    if (form->isHidden() && form->windowHandle() != nullptr) {
        form->windowHandle()->destroy();
        form->windowHandle()->setWindowStates(Qt::WindowNoState);
    }
    form->showNormal();
    form->raise();
    form->activateWindow();
}
