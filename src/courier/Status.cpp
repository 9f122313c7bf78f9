#include "courier/Status.h"

#include <cmath>

namespace {

// The bar moves at most at about the screen's pace; every move re-lays out its style.
constexpr auto kProgressRedraw = std::chrono::milliseconds(33);
// Steps of the whole range finer than any bar's pixels.
constexpr float kProgressSteps = 1024;

}  // namespace

void StatusReport::setCaption(const QString& caption) {
    status_.caption = caption;
    view_.captionChanged(caption);
    // The tray icon shows the caption as its tip.
    if (status_.trayIconShown) view_.trayIconChanged(true, caption);
}
void StatusReport::setStateLine(const QString& text) {
    status_.stateLine = text;
    view_.stateLineChanged(text);
}
void StatusReport::setServerLine(const QString& text) {
    status_.serverLine = text;
    view_.serverLineChanged(text);
}
void StatusReport::setStatusLine(const QString& text) {
    status_.statusLine = text;
    view_.statusLineChanged(text);
}
void StatusReport::setStatusLineAndTip(const QString& text) {
    setStatusLine(text);
    status_.statusTip = text;
    view_.statusTipChanged(text);
}
void StatusReport::setLastTransfer(const QString& text) {
    status_.lastTransferLine = text;
    view_.lastTransferChanged(text);
}
void StatusReport::showPanel(bool shown) {
    status_.panelShown = shown;
    view_.panelShown(shown);
}
void StatusReport::showProgress(bool shown) {
    status_.progressShown = shown;
    progressRedrawDue_ = true;
    view_.progressShown(shown);
}
void StatusReport::setProgressRange(float minimum, float maximum) {
    if (minimum == status_.progressMin && maximum == status_.progressMax) return;
    status_.progressMin = minimum;
    status_.progressMax = maximum;
    progressRedrawDue_ = true;
    view_.progressRangeChanged(minimum, maximum);
}
void StatusReport::setProgress(float value) {
    status_.progressValue = value;
    if (!progressRedrawDue_ && value < status_.progressMax) {
        // Less than a pixel's move is not worth a clock read (a chunk of a big file).
        const float range = status_.progressMax - status_.progressMin;
        if (std::fabs(value - progressDrawnValue_) < range / kProgressSteps) return;
        if (std::chrono::steady_clock::now() - progressDrawn_ < kProgressRedraw) return;
    }
    progressRedrawDue_ = false;
    progressDrawnValue_ = value;
    progressDrawn_ = std::chrono::steady_clock::now();
    view_.progressChanged(value);
}
void StatusReport::requestMinimize() {
    status_.minimizeRequested = true;
    view_.minimizeRequested();
}
void StatusReport::showTrayIcon(bool shown) {
    status_.trayIconShown = shown;
    view_.trayIconChanged(shown, status_.caption);
}
void StatusReport::requestClose() { view_.closeRequested(); }
