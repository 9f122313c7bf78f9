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
#include <functional>
#include <limits>
#include <vector>

#include "courier/Strings.h"
#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"
#include "store/ActivityLog.h"
#include "store/SettingsStore.h"

namespace desktop {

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
QFont PanelFont(courier::Language language) {
    if (!courier::IsChinese(language)) return WindowFont(9);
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

// The pixels TEXT takes on one line as a label lays it out (its advance, rounded up).
int WidthOf(const QFontMetrics& metrics, const QString& text) {
    const QRect unbounded(0, 0, 1 << 20, 1 << 10);
    return std::max(metrics.horizontalAdvance(text),
                    metrics.boundingRect(unbounded, Qt::AlignLeft | Qt::AlignTop, text).width());
}

// FIELDS fitted into WIDTH pixels of METRICS: while COMPOSE(FIELDS) is wider, the fields
// wider than a common cap are shortened to it (each in its MODE), the cap as large as fits,
// so that short names stay whole and long ones share the room.
QString FitFields(const QFontMetrics& metrics, int width, const QStringList& fields,
                  const std::vector<Qt::TextElideMode>& modes,
                  const std::function<QString(const QStringList&)>& compose) {
    QString line = compose(fields);
    if (WidthOf(metrics, line) <= width) return line;
    int widest = 0;
    for (const QString& field : fields) widest = std::max(widest, WidthOf(metrics, field));
    const auto capped = [&](int cap) {
        QStringList shortened = fields;
        for (qsizetype i = 0; i < fields.size(); ++i) {
            if (WidthOf(metrics, fields[i]) > cap)
                shortened[i] =
                    metrics.elidedText(fields[i], modes[static_cast<std::size_t>(i)], cap);
        }
        return compose(shortened);
    };
    // The largest cap that fits, by bisection; a cap of 0 leaves only the labels.
    int low = 0, high = widest;
    while (low < high) {
        const int cap = (low + high + 1) / 2;
        if (WidthOf(metrics, capped(cap)) <= width) {
            low = cap;
        } else {
            high = cap - 1;
        }
    }
    return capped(low);
}

// TEXT with the last space of each line made a no-break space when the word after it is
// this short: a wrapped line never ends in a lone unit ("s", "MB") or a short word.
constexpr int kShortWord = 4;
QString KeepShortLastWords(const QString& text) {
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) {
        const qsizetype space = line.trimmed().lastIndexOf(u' ');
        if (space <= 0) continue;
        const qsizetype at = line.indexOf(line.trimmed()) + space;
        if (line.size() - at - 1 <= kShortWord) line[at] = QChar(0x00a0);
    }
    return lines.join(u'\n');
}

int ToBarUnits(int64_t value, int shift) {
    return static_cast<int>(std::clamp<int64_t>(value >> shift, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

}  // namespace

StatusWindow::StatusWindow(QWidget* parent) : QWidget(parent) {
    const courier::Status initial;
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
    extraTransfers_ = MakeLabel(panel_, "extraTransfers", false);
    extraTransfers_->setVisible(false);
    queueLine_ = MakeLabel(panel_, "queueLine", false);
    lastErrorLine_ = MakeLabel(panel_, "lastErrorLine", false);
    lastErrorLine_->setWordWrap(true);
    fitPanelToFont();
    for (QWidget* w : {static_cast<QWidget*>(stateLine_), static_cast<QWidget*>(serverLine_),
                       static_cast<QWidget*>(statusLine_), static_cast<QWidget*>(progressBar_),
                       static_cast<QWidget*>(extraTransfers_), static_cast<QWidget*>(queueLine_),
                       static_cast<QWidget*>(lastErrorLine_)}) {
        inner->addWidget(w);
    }

    lastTransferLine_ = MakeLabel(this, "lastTransferLine", true);
    lastTransferLine_->setFrameShape(QFrame::Box);
    lastTransferLine_->setMargin(6);
    lastTransferLine_->setIndent(0);       // the margin is the room: the line fits it exactly
    lastTransferLine_->setVisible(false);  // until there is a last transfer
    outer->addWidget(lastTransferLine_);
    fitPanelToFont();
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

void StatusWindow::setWrappedText(QLabel* label, const QString& text) {
    label->setText(KeepShortLastWords(text));
}

void StatusWindow::stateLineChanged(const QString& text) { setWrappedText(stateLine_, text); }
void StatusWindow::linkChanged(courier::LinkState link) {
    link_ = link;
    if (tray_) tray_->setLink(link);
}
void StatusWindow::serverLineChanged(const courier::ServerLine& line) {
    server_ = line;
    showServerLine();
}
void StatusWindow::showServerLine() {
    // The parts follow each other while they fit, else start a new line; a part wider than
    // a whole line is shortened in the middle (the TLS state at its end).
    const QFontMetrics metrics = serverLine_->fontMetrics();
    const int width = serverLine_->width();
    const QStringList parts = courier::ServerLineParts(language_, server_);
    const QString gap = QString::fromUtf16(courier::kServerLineGap);
    QString shown, line;
    bool shortened = false;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool tls = !server_.tls.isEmpty() && i == parts.size() - 1;
        QString part = parts[i];
        // Shortened until it fits, in steps of a pixel past what the elision measures.
        for (int room = width; room > 0 && WidthOf(metrics, part) > width; --room)
            part = metrics.elidedText(parts[i], tls ? Qt::ElideRight : Qt::ElideMiddle, room);
        shortened = shortened || part != parts[i];
        if (line.isEmpty()) {
            line = part;
        } else if (WidthOf(metrics, line + gap + part) <= width) {
            line += gap + part;
        } else {
            shown += line + u'\n';
            line = part;
        }
    }
    shown += line;
    serverLine_->setText(shown);
    serverLine_->setToolTip(shortened ? PlainTip(courier::ServerLineText(language_, server_))
                                      : QString());
}
void StatusWindow::statusLineChanged(const QString& text) { setWrappedText(statusLine_, text); }
void StatusWindow::statusTipChanged(const QString& tip) { statusLine_->setToolTip(PlainTip(tip)); }
void StatusWindow::queueLineChanged(const QString& text) { queueLine_->setText(text); }
void StatusWindow::extraTransfersChanged(const QStringList& lines) {
    extraTransfers_->setText(lines.join(u'\n'));
    extraTransfers_->setVisible(!lines.isEmpty());
}
void StatusWindow::lastErrorChanged(const QString& line) {
    setWrappedText(lastErrorLine_, line);
    lastError_ = line;
}
void StatusWindow::lastTransferChanged(const courier::LastTransfer& last) {
    lastTransfer_ = last;
    showLastTransfer();
}
void StatusWindow::showLastTransfer() {
    const QString whole = courier::LastTransferText(language_, lastTransfer_);
    const int width = lastTransferLine_->maximumWidth() - 2 * lastTransferLine_->frameWidth() -
                      2 * lastTransferLine_->margin();
    // A long name gives way in the middle; the time and the count stay.
    const QString shown =
        FitFields(lastTransferLine_->fontMetrics(), width, {lastTransfer_.name}, {Qt::ElideMiddle},
                  [&](const QStringList& f) {
                      return courier::LastTransferText(language_, lastTransfer_, f[0]);
                  });
    lastTransferLine_->setText(shown);
    lastTransferLine_->setToolTip(shown == whole ? QString() : PlainTip(whole));
    lastTransferLine_->setVisible(!whole.isEmpty());
}
void StatusWindow::versionLineChanged(const QString& text) { versionLine_->setText(text); }
void StatusWindow::pausedChanged(bool paused) {
    paused_ = paused;
    if (tray_) tray_->setPaused(paused);
}
void StatusWindow::languageChosen(courier::Language language) {
    language_ = language;
    panel_->setFont(PanelFont(language));
    fitPanelToFont();
    if (tray_) tray_->setLanguage(language);
}
void StatusWindow::fitPanelToFont() {
    const QFontMetrics metrics(panel_->font());
    const int lineWidth = metrics.averageCharWidth() * kLineCharacters;
    // Every line has the same width: none of them widens the window.
    for (QLabel* line :
         {stateLine_, serverLine_, statusLine_, extraTransfers_, queueLine_, lastErrorLine_})
        line->setFixedWidth(lineWidth);
    statusLine_->setMinimumHeight(metrics.lineSpacing() * 2);
    progressBar_->setFixedHeight(metrics.height());
    if (lastTransferLine_ == nullptr) return;
    // The box below the panel is at most as wide as the panel.
    const QMargins inner = panel_->layout()->contentsMargins();
    lastTransferLine_->setMaximumWidth(lineWidth + inner.left() + inner.right() +
                                       2 * panel_->frameWidth());
    showServerLine();
    showLastTransfer();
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
