// The status window's content: the panel of lines and the bar, the last transfer below it
// and the version line, and how each follows the core's status.
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "LineFit.h"
#include "courier/Strings.h"
#include "desktop/StatusWindow.h"
#include "desktop/TrayIcon.h"
#include "desktop/WindowSystem.h"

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

void StatusWindow::buildContent(QVBoxLayout& outer) {
    const courier::Status initial;
    setFont(WindowFont(9));
    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("panel"));
    panel_->setFrameShape(QFrame::StyledPanel);
    panel_->setFont(PanelFont(language_));
    panel_->setVisible(initial.panelShown);
    auto* inner = new QVBoxLayout(panel_);
    inner->setContentsMargins(10, 8, 10, 10);
    inner->setSpacing(4);
    outer.addWidget(panel_);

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
    outer.addWidget(lastTransferLine_);
    fitPanelToFont();
    versionLine_ = MakeLabel(this, "versionLine", false);
    versionLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    versionLine_->setText(initial.versionLine);
    outer.addWidget(versionLine_);
}

void StatusWindow::setWrappedText(QLabel* label, const QString& text) {
    label->setText(KeepShortLastWords(text));
}

void StatusWindow::stateLineChanged(const QString& text) { setWrappedText(stateLine_, text); }
void StatusWindow::serverLineChanged(const courier::ServerLine& line) {
    server_ = line;
    showServerLine();
}
void StatusWindow::showServerLine() {
    // The parts follow each other while they fit, else start a new line (the TLS state,
    // when shown, is the last part).
    const FittedParts fitted =
        FitParts(serverLine_->fontMetrics(), serverLine_->width(),
                 courier::ServerLineParts(language_, server_),
                 QString::fromUtf16(courier::kServerLineGap), !server_.tls.isEmpty());
    serverLine_->setText(fitted.text);
    serverLine_->setToolTip(fitted.shortened ? PlainTip(courier::ServerLineText(language_, server_))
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
    showLastTransfer(isVisible());
}
void StatusWindow::showLastTransfer(bool fit) {
    const QString whole = courier::LastTransferText(language_, lastTransfer_);
    if (!fit) {
        // Nobody sees it: measured once the window is shown.
        lastTransferLine_->setText(whole);
        lastTransferLine_->setVisible(!whole.isEmpty());
        fitLastTransfer_ = true;
        return;
    }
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

}  // namespace desktop
