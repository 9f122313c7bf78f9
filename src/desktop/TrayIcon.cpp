#include "desktop/TrayIcon.h"

#include <QAction>
#include <QPainter>
#include <QTextDocument>
#include <QWidget>
#include <QWindow>

#include "courier/Strings.h"
#include "desktop/WindowSystem.h"

namespace desktop {

namespace {

QColor BadgeColour(courier::LinkState link) {
    switch (link) {
        case courier::LinkState::Connected:
            return QColor(0x2e, 0xa0, 0x43);  // green
        case courier::LinkState::Sending:
            return QColor(0x1f, 0x6f, 0xeb);  // blue
        case courier::LinkState::Failing:
            return QColor(0xd0, 0x3a, 0x2f);  // red
        case courier::LinkState::Connecting:
            return QColor(0xe0, 0xa0, 0x10);  // amber
        case courier::LinkState::Paused:
            return QColor(0x8e, 0x44, 0xad);  // violet, with a pause sign
        case courier::LinkState::Off:
            break;
    }
    return QColor(0x80, 0x80, 0x80);  // grey
}

}  // namespace

QString PlainTip(const QString& text) {
    // Qt decides as the tip is shown, by the same test.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
}

QIcon TrayIcon::IconFor(courier::LinkState link) {
    QIcon icon;
    const QIcon base = AppIcon();
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull()) {
            pixmap = QPixmap(size, size);
            pixmap.fill(Qt::transparent);
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal d = size * 0.5;
        const QRectF badge(size - d, size - d, d - 0.5, d - 0.5);
        painter.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
        painter.setBrush(BadgeColour(link));
        painter.drawEllipse(badge);
        if (link == courier::LinkState::Paused) {
            // Two bars: the pause reads without the colour too.
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            const qreal bar = d * 0.16, height = d * 0.46;
            const QPointF c = badge.center();
            painter.drawRect(QRectF(c.x() - bar * 1.5, c.y() - height / 2, bar, height));
            painter.drawRect(QRectF(c.x() + bar * 0.5, c.y() - height / 2, bar, height));
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

TrayIcon::TrayIcon(QWidget& window, const QString& tip, courier::LinkState link,
                   const TrayActions& actions)
    : icon_(IconFor(link)), link_(link) {
    // Every activation of the icon arrives here; only the double click has a meaning.
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &window,
                     [&window](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::DoubleClick) RestoreFromTray(window);
                     });
    showAction_ = menu_.addAction(QString());
    connectAction_ = menu_.addAction(QString());
    logFolderAction_ = menu_.addAction(QString());
    pauseAction_ = menu_.addAction(QString());
    copyErrorAction_ = menu_.addAction(QString());
    auto run = [](const std::function<void()>& f) {
        return [f] {
            if (f) f();
        };
    };
    QObject::connect(showAction_, &QAction::triggered, &menu_, run(actions.showStatus));
    QObject::connect(connectAction_, &QAction::triggered, &menu_, run(actions.connectNow));
    QObject::connect(logFolderAction_, &QAction::triggered, &menu_, run(actions.openLogFolder));
    QObject::connect(copyErrorAction_, &QAction::triggered, &menu_, run(actions.copyLastError));
    QObject::connect(pauseAction_, &QAction::triggered, &menu_, [this, pause = actions.pause] {
        if (pause) pause(!paused_);
    });
    retranslate();
    icon_.setContextMenu(&menu_);
    icon_.setToolTip(PlainTip(tip));
    icon_.show();
}

TrayIcon::~TrayIcon() {
    icon_.setContextMenu(nullptr);
    icon_.hide();
}

void TrayIcon::setLink(courier::LinkState link) {
    if (link == link_) return;
    link_ = link;
    QIcon& icon = iconCache_.at(static_cast<std::size_t>(link));
    if (icon.isNull()) icon = IconFor(link);
    icon_.setIcon(icon);
    retranslate();
}

void TrayIcon::setPaused(bool paused) {
    paused_ = paused;
    retranslate();
}

void TrayIcon::setLanguage(courier::Language language) {
    language_ = language;
    retranslate();
}

void TrayIcon::retranslate() {
    showAction_->setText(courier::TextOf(language_, courier::Str::MenuShowStatus));
    connectAction_->setText(courier::TextOf(language_, link_ == courier::LinkState::Failing
                                                           ? courier::Str::MenuRetryNow
                                                           : courier::Str::MenuConnectNow));
    connectAction_->setEnabled(link_ == courier::LinkState::Off ||
                               link_ == courier::LinkState::Failing);
    logFolderAction_->setText(courier::TextOf(language_, courier::Str::MenuOpenLogFolder));
    pauseAction_->setText(courier::TextOf(
        language_, paused_ ? courier::Str::MenuResumeUploads : courier::Str::MenuPauseUploads));
    copyErrorAction_->setText(courier::TextOf(language_, courier::Str::MenuCopyLastError));
}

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

}  // namespace desktop
