#include "desktop/StatusWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <limits>

#include "courier/Strings.h"
#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"
#include "store/ActivityLog.h"
#include "store/SettingsStore.h"

namespace {

// The fonts name Arial first and fall back to what Debian ships; the CJK families make
// Chinese texts show as Chinese.
QFont WindowFont(double points) {
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("SimSun"),
                      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(points);
    return font;
}

// The panel speaks the chosen language: a Chinese face for Chinese, else the window's
// face, which still falls back to a Chinese one for Chinese names in replies. A Chinese
// face drawing Latin text would also cost its glyph tables (about 0.5 MB) for nothing.
QFont PanelFont(Language language) {
    if (!IsChinese(language)) return WindowFont(9);
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(9);
    return font;
}

// At most this often the window repaints: a screen's pace, not a backlog's.
constexpr std::chrono::milliseconds kRepaintInterval(33);

// The widths are in text widths, not pixels, so the window keeps its shape at any scale.
constexpr int kLineCharacters = 62;

QLabel* MakeLabel(QWidget* parent, const char* name, bool blue) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The lines show server replies: markup in them is shown, never rendered or followed.
    label->setTextFormat(Qt::PlainText);
    if (blue) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0, 0, 200));
        label->setPalette(palette);
    }
    return label;
}

// The bar holds int ranges: a range of bytes beyond them (a file over 2 GiB) is shown in
// units of 2^SHIFT bytes, the smallest that fit.
int BarShift(int64_t minimum, int64_t maximum) {
    constexpr int64_t kLargest = std::numeric_limits<int>::max();
    constexpr int64_t kSmallest = std::numeric_limits<int>::min();
    int shift = 0;
    while (shift < 62 && ((maximum >> shift) > kLargest || (minimum >> shift) < kSmallest)) ++shift;
    return shift;
}

int ToBarUnits(int64_t value, int shift) {
    return static_cast<int>(std::clamp<int64_t>(value >> shift, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

}  // namespace

StatusWindow::StatusWindow(QWidget* parent) : QWidget(parent) {
    const Status initial;
    // A window of fixed content: minimize and close, never maximize.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("ftpcourier"));  // the program's name in every language
    setWindowIcon(AppIcon());
    setFont(WindowFont(9));

    auto* outer = new QVBoxLayout(this);
    outer->setSizeConstraint(QLayout::SetFixedSize);  // sized by its content, not resizable
    outer->setContentsMargins(12, 12, 12, 8);
    outer->setSpacing(8);

    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("panel"));
    panel_->setFrameShape(QFrame::StyledPanel);
    panel_->setFont(PanelFont(language_));
    panel_->setVisible(initial.panelShown);
    auto* inner = new QVBoxLayout(panel_);
    inner->setContentsMargins(10, 8, 10, 10);
    inner->setSpacing(4);
    outer->addWidget(panel_);

    stateLine_ = MakeLabel(panel_, "stateLine", true);
    stateLine_->setFont(WindowFont(14));
    stateLine_->setText(initial.stateLine);
    serverLine_ = MakeLabel(panel_, "serverLine", false);
    statusLine_ = MakeLabel(panel_, "statusLine", false);
    statusLine_->setWordWrap(true);
    statusLine_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statusLine_->setText(initial.statusLine);
    // Long states ("Cannot reach the FTP server: attempt 10 in 60 s", Chinese at 200 %) wrap,
    // never clip.
    stateLine_->setWordWrap(true);
    progressBar_ = new QProgressBar(panel_);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setTextVisible(false);
    // Keeps its room while hidden, so the window does not jump at every transfer.
    QSizePolicy barPolicy = progressBar_->sizePolicy();
    barPolicy.setRetainSizeWhenHidden(true);
    progressBar_->setSizePolicy(barPolicy);
    progressBar_->setVisible(initial.progressShown);
    progressRangeChanged(initial.progressMin, initial.progressMax);
    progressChanged(initial.progressValue);
    queueLine_ = MakeLabel(panel_, "queueLine", false);
    lastErrorLine_ = MakeLabel(panel_, "lastErrorLine", false);
    lastErrorLine_->setWordWrap(true);
    fitPanelToFont();
    for (QWidget* w : {static_cast<QWidget*>(stateLine_), static_cast<QWidget*>(serverLine_),
                       static_cast<QWidget*>(statusLine_), static_cast<QWidget*>(progressBar_),
                       static_cast<QWidget*>(queueLine_), static_cast<QWidget*>(lastErrorLine_)}) {
        inner->addWidget(w);
    }

    lastTransferLine_ = MakeLabel(this, "lastTransferLine", true);
    lastTransferLine_->setFrameShape(QFrame::Box);
    lastTransferLine_->setMargin(6);
    lastTransferLine_->setVisible(false);  // until there is a last transfer
    outer->addWidget(lastTransferLine_);
    versionLine_ = MakeLabel(this, "versionLine", false);
    versionLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    versionLine_->setText(initial.versionLine);
    outer->addWidget(versionLine_);
    heldRepaint_.setSingleShot(true);
    QObject::connect(&heldRepaint_, &QTimer::timeout, this, [this] {
        QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    // Sized now, not at the first show: the window system's window (and its backing store)
    // is made at the size the widget has then, and a window shown minimized keeps it.
    adjustSize();
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::stateLineChanged(const QString& text) { stateLine_->setText(text); }
void StatusWindow::linkChanged(LinkState link) {
    link_ = link;
    if (tray_) tray_->setLink(link);
}
void StatusWindow::serverLineChanged(const QString& text) { serverLine_->setText(text); }
void StatusWindow::statusLineChanged(const QString& text) { statusLine_->setText(text); }
void StatusWindow::statusTipChanged(const QString& tip) { statusLine_->setToolTip(PlainTip(tip)); }
void StatusWindow::queueLineChanged(const QString& text) { queueLine_->setText(text); }
void StatusWindow::lastErrorChanged(const QString& line) {
    lastErrorLine_->setText(line);
    lastError_ = line;
}
void StatusWindow::lastTransferChanged(const QString& text) {
    lastTransfer_ = text;
    // The core's line is the companion's "MEMO"; the window names what it is.
    const bool none = text.trimmed().isEmpty();
    lastTransferLine_->setText(none ? QString()
                                    : TextOf(language_, Str::LastTransferLine).arg(text));
    lastTransferLine_->setVisible(!none);
}
void StatusWindow::versionLineChanged(const QString& text) { versionLine_->setText(text); }
void StatusWindow::pausedChanged(bool paused) {
    paused_ = paused;
    if (tray_) tray_->setPaused(paused);
}
void StatusWindow::languageChosen(Language language) {
    language_ = language;
    panel_->setFont(PanelFont(language));
    fitPanelToFont();
    if (tray_) tray_->setLanguage(language);
    lastTransferChanged(lastTransfer_);
}
void StatusWindow::fitPanelToFont() {
    const QFontMetrics metrics(panel_->font());
    const int lineWidth = metrics.averageCharWidth() * kLineCharacters;
    for (QLabel* line : {stateLine_, statusLine_, lastErrorLine_}) line->setFixedWidth(lineWidth);
    statusLine_->setMinimumHeight(metrics.lineSpacing() * 2);
    progressBar_->setFixedHeight(metrics.height());
}

void StatusWindow::panelShown(bool shown) { panel_->setVisible(shown); }
void StatusWindow::progressShown(bool shown) { progressBar_->setVisible(shown); }

void StatusWindow::progressRangeChanged(int64_t minimum, int64_t maximum) {
    barShift_ = BarShift(minimum, maximum);
    progressBar_->setRange(ToBarUnits(minimum, barShift_), ToBarUnits(maximum, barShift_));
}

void StatusWindow::progressChanged(int64_t value) {
    // Moving the bar repaints it at once; a bar that is not on screen (hidden, or in a
    // minimized window) has nothing to show, and the next progress event brings it up to
    // date once the window is visible.
    if (progressBar_->isVisible() && !isMinimized())
        progressBar_->setValue(ToBarUnits(value, barShift_));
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

bool StatusWindow::event(QEvent* event) {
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
    const QString folder = QString::fromStdString(ActivityLog::DefaultFolder());
    try {
        CreateParentFolders(ActivityLog::DefaultPath());  // 0700, as the log makes it
    } catch (const StoreError&) {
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
