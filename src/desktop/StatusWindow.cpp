#include "desktop/StatusWindow.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <cmath>
#include <limits>

#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"

namespace {

// Positions are designed in twips; at 96 dots per inch 15 twips make one pixel.
constexpr int Px(int twips) { return twips / 15; }

QRect TwipRect(int left, int top, int width, int height) {
    return QRect(Px(left), Px(top), Px(width), Px(height));
}

QFont ArialFont(double points) {
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPointSizeF(points);
    return font;
}

// The panel's font: SimSun where installed, else a CJK font that Debian ships, so
// Chinese texts show as Chinese.
QFont SimSunFont() {
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(9);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& rect, bool blue) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The lines show server replies: markup in them is shown, never rendered or followed.
    label->setTextFormat(Qt::PlainText);
    if (blue) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
        label->setPalette(palette);
    }
    return label;
}

// The bar holds int ranges; the values it is given are single precision.
int ToBarUnits(float value) {
    if (!std::isfinite(value)) return 0;
    constexpr float kMax = 2147483520.0f;  // the largest float below 2^31
    if (value >= kMax) return std::numeric_limits<int>::max();
    if (value <= -kMax) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

StatusWindow::StatusWindow(QWidget* parent) : QWidget(parent) {
    const Status initial;
    setWindowTitle(initial.caption);
    setWindowIcon(AppIcon());
    setFont(ArialFont(9));
    setFixedSize(Px(6030), Px(3690));

    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("panel"));
    panel_->setGeometry(TwipRect(120, 240, 5775, 2175));
    panel_->setFrameShape(QFrame::StyledPanel);
    panel_->setFont(SimSunFont());
    // Shown once automatic connecting is on; without it the panel would claim a
    // connection that is never attempted.
    panel_->setVisible(initial.panelShown);

    stateLine_ = MakeLabel(panel_, "stateLine", TwipRect(120, 120, 5535, 375), true);
    stateLine_->setFont(ArialFont(14.25));
    stateLine_->setText(initial.stateLine);
    serverLine_ = MakeLabel(panel_, "serverLine", TwipRect(120, 600, 5535, 375), true);
    statusLine_ = MakeLabel(panel_, "statusLine", TwipRect(120, 960, 5535, 615), false);
    statusLine_->setWordWrap(true);
    statusLine_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statusLine_->setText(initial.statusLine);
    progressBar_ = new QProgressBar(panel_);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setGeometry(TwipRect(120, 1680, 5535, 255));
    progressBar_->setTextVisible(false);
    progressRangeChanged(initial.progressMin, initial.progressMax);
    progressChanged(initial.progressValue);

    lastTransferBox_ = new QFrame(this);
    lastTransferBox_->setGeometry(TwipRect(120, 2520, 5775, 495));
    lastTransferBox_->setFrameShape(QFrame::Box);
    lastTransferLine_ = MakeLabel(this, "lastTransferLine", TwipRect(120, 2640, 5775, 375), true);
    versionLine_ = MakeLabel(this, "versionLine", TwipRect(720, 3240, 4575, 375), false);
    versionLine_->setText(initial.versionLine);
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::captionChanged(const QString& caption) { setWindowTitle(caption); }
void StatusWindow::stateLineChanged(const QString& text) { stateLine_->setText(text); }
void StatusWindow::serverLineChanged(const QString& text) { serverLine_->setText(text); }
void StatusWindow::statusLineChanged(const QString& text) { statusLine_->setText(text); }
void StatusWindow::statusTipChanged(const QString& tip) { statusLine_->setToolTip(tip); }
void StatusWindow::lastTransferChanged(const QString& text) { lastTransferLine_->setText(text); }
void StatusWindow::panelShown(bool shown) { panel_->setVisible(shown); }
void StatusWindow::progressShown(bool shown) { progressBar_->setVisible(shown); }

void StatusWindow::progressRangeChanged(float minimum, float maximum) {
    progressBar_->setRange(ToBarUnits(minimum), ToBarUnits(maximum));
}

void StatusWindow::progressChanged(float value) {
    // Moving the bar re-lays out its style (about 1.3 us, a third of a chunk's cost); a bar
    // that is not on screen has nothing to show, and the next progress event brings it up
    // to date once the window is visible.
    if (progressBar_->isVisible()) progressBar_->setValue(ToBarUnits(value));
}

void StatusWindow::minimizeRequested() { setWindowState(windowState() | Qt::WindowMinimized); }

void StatusWindow::trayIconChanged(bool shown, const QString& tip) {
    if (!shown) {
        tray_.reset();
    } else if (tray_) {
        tray_->setToolTip(tip);
    } else {
        tray_ = std::make_unique<TrayIcon>(*this, tip);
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

bool StatusWindow::canHideToTray() const { return TrayIcon::trayAvailable() && tray_ != nullptr; }

void StatusWindow::showAsStarted() {
    // A start-up that stopped before the icon was added leaves the window in the task bar.
    if (isMinimized() && canHideToTray()) return;
    show();
}
