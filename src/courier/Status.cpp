#include "courier/Status.h"

#include <QTimer>

QString Status::trayTip() const {
    const QString state =
        plainLink.isEmpty() ? stateLine : stateLine + QStringLiteral(" (") + plainLink + u')';
    return queueLine.isEmpty() ? state : state + u'\n' + queueLine;
}

void StatusReport::updateTrayTip() {
    if (status_.trayIconShown) view_.trayIconChanged(true, status_.trayTip());
}

void StatusReport::setStateLine(const QString& text) {
    status_.stateLine = text;
    view_.stateLineChanged(text);
    updateTrayTip();
}
void StatusReport::setLink(LinkState link) {
    if (status_.link == link) return;
    status_.link = link;
    view_.linkChanged(link);
}
void StatusReport::setServerLine(const QString& text) {
    status_.serverLine = text;
    view_.serverLineChanged(text);
}
void StatusReport::setPlainLink(const QString& text) {
    if (status_.plainLink == text) return;
    status_.plainLink = text;
    updateTrayTip();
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
void StatusReport::setQueue(int64_t length, int64_t givenUp, const QString& line) {
    status_.queueLength = length;
    status_.givenUpCount = givenUp;
    if (status_.queueLine == line) return;
    status_.queueLine = line;
    view_.queueLineChanged(line);
    updateTrayTip();
}
void StatusReport::setLastError(const QString& error, const QString& at, const QString& line) {
    status_.lastError = error;
    status_.lastErrorAt = at;
    status_.lastErrorLine = line;
    view_.lastErrorChanged(line);
}
void StatusReport::setLastTransfer(const QString& text) {
    status_.lastTransferLine = text;
    view_.lastTransferChanged(text);
}
void StatusReport::setVersionLine(const QString& text) {
    status_.versionLine = text;
    view_.versionLineChanged(text);
}
void StatusReport::setPaused(bool paused) {
    status_.paused = paused;
    view_.pausedChanged(paused);
}
void StatusReport::setLanguage(Language language) {
    status_.language = language;
    view_.languageChosen(language);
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
void StatusReport::setProgressRange(int64_t minimum, int64_t maximum) {
    if (minimum == status_.progressMin && maximum == status_.progressMax) return;
    status_.progressMin = minimum;
    status_.progressMax = maximum;
    progressRedrawDue_ = true;
    view_.progressRangeChanged(minimum, maximum);
}
void StatusReport::setProgress(int64_t value) {
    status_.progressValue = value;
    // Between two turns of the event loop nothing reaches the screen: one redraw a turn.
    if (!progressRedrawDue_ && !loopTurned_ && value < status_.progressMax) return;
    progressRedrawDue_ = false;
    if (loopTurned_) {
        loopTurned_ = false;
        QTimer::singleShot(0, &turns_, [this] { loopTurned_ = true; });
    }
    view_.progressChanged(value);
}
void StatusReport::requestMinimize() {
    status_.minimizeRequested = true;
    view_.minimizeRequested();
}
void StatusReport::showTrayIcon(bool shown) {
    status_.trayIconShown = shown;
    view_.trayIconChanged(shown, status_.trayTip());
}
void StatusReport::requestClose() { view_.closeRequested(); }
