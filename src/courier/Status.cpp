#include "courier/Status.h"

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
    view_.progressShown(shown);
}
void StatusReport::setProgressRange(float minimum, float maximum) {
    status_.progressMin = minimum;
    status_.progressMax = maximum;
    view_.progressRangeChanged(minimum, maximum);
}
void StatusReport::setProgress(float value) {
    status_.progressValue = value;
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
