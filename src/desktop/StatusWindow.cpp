// The status window's frame: its window flags, the close and minimize rules, the paced
// repaints, the tray icon's wiring and the tray menu's actions. Its content is in
// StatusPanel.cpp.
#include "desktop/StatusWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <utility>

#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"
#include "store/ActivityLog.h"
#include "store/SettingsStore.h"

namespace desktop {

namespace {

// At most this often the window repaints: a screen's pace, not a backlog's.
constexpr std::chrono::milliseconds kRepaintInterval(33);
// At most this often the lines are measured and laid out again while changes keep coming:
// a backlog at a thousand files a second changes them at every file.
constexpr std::chrono::milliseconds kLayoutInterval(100);

}  // namespace

StatusWindow::StatusWindow(QWidget* parent) : QWidget(parent) {
    // A window of fixed content: minimize and close, never maximize.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("ftpcourier"));  // the program's name in every language
    setWindowIcon(AppIcon());

    auto* outer = new QVBoxLayout(this);
    outer->setSizeConstraint(QLayout::SetFixedSize);  // sized by its content, not resizable
    outer->setContentsMargins(12, 12, 12, 8);
    outer->setSpacing(8);
    buildContent(*outer);
    heldRepaint_.setSingleShot(true);
    QObject::connect(&heldRepaint_, &QTimer::timeout, this, [this] {
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    layoutRest_.setSingleShot(true);
    layoutRest_.setInterval(kLayoutInterval);
    QObject::connect(&layoutRest_, &QTimer::timeout, this, [this] {
        endLayoutRest();
        if (!std::exchange(layoutHeld_, false)) return;
        // Every change of the rest at once (the panel's lines, then the window); then it
        // rests again.
        panel_->layout()->activate();
        layout()->activate();
        if (isVisible()) restLayouts();
    });
    panel_->installEventFilter(this);
    // Sized now, not at the first show: the window system's window (and its backing store)
    // is made at the size the widget has then, and a window shown minimized keeps it.
    adjustSize();
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::linkChanged(courier::LinkState link) {
    link_ = link;
    if (tray_) tray_->setLink(link);
}
void StatusWindow::pausedChanged(bool paused) {
    paused_ = paused;
    if (tray_) tray_->setPaused(paused);
}

void StatusWindow::minimizeRequested() { setWindowState(windowState() | Qt::WindowMinimized); }

void StatusWindow::trayIconChanged(bool shown, const QString& tip) {
    if (!shown) {
        tray_.reset();
    } else if (tray_) {
        tray_->setToolTip(tip);
    } else {
        TrayActions actions;
        actions.showStatus = [this] { RestoreFromTray(*this); };
        actions.connectNow = [this] {
            if (connectHandler_) connectHandler_();
        };
        actions.openLogFolder = [this] { openLogFolder(); };
        actions.copyLastError = [this] { copyLastError(); };
        actions.pause = [this](bool paused) { requestPause(paused); };
        tray_ = std::make_unique<TrayIcon>(*this, tip, link_, actions);
        tray_->setLanguage(language_);
        tray_->setPaused(paused_);
    }
}

void StatusWindow::closeRequested() {
    closeAllowed_ = true;
    close();  // the close request, let through now
    hide();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    if (closeAllowed_) {
        event->accept();
        return;
    }
    // Only the program itself ends the program; every other close request (the close box,
    // the session ending) minimizes the window instead.
    event->ignore();
    setWindowState(windowState() | Qt::WindowMinimized);
}

void StatusWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (repaintOnRestore_ && !isMinimized()) {
        repaintOnRestore_ = false;
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool becameMinimized =
        !(change->oldState() & Qt::WindowMinimized) && (windowState() & Qt::WindowMinimized);
    // Only a real transition into the minimized state hides the window: window managers
    // report passing states during a restore. Without an icon in a tray, hiding would make
    // the window unreachable, so it stays minimized in the task bar.
    if (!becameMinimized || !canHideToTray()) return;
    QTimer::singleShot(0, this, [this] {
        if (isMinimized() && canHideToTray()) HideToTray(*this);
    });
}

void StatusWindow::restLayouts() {
    panel_->layout()->setEnabled(false);
    layout()->setEnabled(false);
    layoutRest_.start();
}

void StatusWindow::endLayoutRest() {
    layoutRest_.stop();
    panel_->layout()->setEnabled(true);
    layout()->setEnabled(true);
}

void StatusWindow::layoutEvent(const QEvent& event) {
    if (event.type() == QEvent::LayoutRequest) {
        // A layout sees its widget's request before the widget does: it ran unless it rests.
        if (!layout()->isEnabled()) {
            layoutHeld_ = true;
            // The window's own size follows the panel's held change at once.
            panel_->updateGeometry();
        } else if (isVisible()) {
            restLayouts();
        }
    } else if (event.type() == QEvent::Resize && !layout()->isEnabled()) {
        // The window system applied a size a layout asked for: the lines are placed in it at
        // once, with every change held so far.
        endLayoutRest();
        panel_->layout()->update();
        layout()->update();
        layoutHeld_ = true;  // until the rest after these has ended
    }
}

bool StatusWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_) layoutEvent(*event);
    return QWidget::eventFilter(watched, event);
}

void StatusWindow::setVisible(bool visible) {
    if (visible && !isVisible()) {
        // Showing lays the window out: with every line as it is now.
        endLayoutRest();
        layoutHeld_ = false;
        if (std::exchange(fitLastTransfer_, false)) showLastTransfer(true);
    }
    QWidget::setVisible(visible);
}

bool StatusWindow::event(QEvent* event) {
    layoutEvent(*event);
    // Qt gathers every change into one repaint request per turn of the event loop; one
    // that comes within a frame of the last repaint is held, and the changes it covers
    // (and any that follow) are painted together when the frame is over.
    if (event->type() == QEvent::UpdateRequest) {
        // A minimized window shows nothing (some platforms still count it as on screen):
        // its repaint waits for the restore.
        if (isMinimized()) {
            repaintOnRestore_ = true;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (lastRepaint_ && now - *lastRepaint_ < kRepaintInterval) {
            if (!heldRepaint_.isActive()) {
                heldRepaint_.start(std::chrono::duration_cast<std::chrono::milliseconds>(
                    kRepaintInterval - (now - *lastRepaint_)));
            }
            return true;
        }
        lastRepaint_ = now;
        heldRepaint_.stop();
    }
    return QWidget::event(event);
}

bool StatusWindow::canHideToTray() const { return TrayIcon::trayAvailable() && tray_ != nullptr; }

void StatusWindow::showAsStarted() {
    // A start-up that stopped before the icon was added leaves the window in the task bar.
    if (isMinimized() && canHideToTray()) return;
    show();
}

void StatusWindow::openLogFolder() const {
    // Made when missing: before the first event there is nothing to open otherwise.
    const QString folder = QString::fromStdString(store::ActivityLog::DefaultFolder());
    try {
        store::CreateParentFolders(store::ActivityLog::DefaultPath());  // 0700, as the log makes it
    } catch (const store::StoreError&) {
        // Opening then shows why.
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void StatusWindow::copyLastError() const {
    // The line as the window shows it, with its time, as an operator pastes it into a report.
    QGuiApplication::clipboard()->setText(lastError_);
}

void StatusWindow::requestPause(bool paused) {
    if (pauseHandler_) pauseHandler_(paused);
}

}  // namespace desktop
