#include "courier/Status.h"

#include <QTimer>

#include "courier/Strings.h"

namespace courier {

QStringList ServerLineParts(Language language, const ServerLine& line) {
    QStringList parts{TextOf(language, Str::ServerLabel) + u' ' + line.host,
                      TextOf(language, Str::UserLabel) + u' ' + line.user,
                      TextOf(language, Str::FolderLabel) + u' ' + line.folder};
    if (!line.tls.isEmpty()) parts << line.tls;
    return parts;
}

QString ServerLineText(Language language, const ServerLine& line) {
    return ServerLineParts(language, line).join(kServerLineGap);
}

QString LastTransferText(Language language, const LastTransfer& last, const QString& name) {
    if (last.name.isEmpty()) return {};
    if (last.sentToday == 1) return TextOf(language, Str::LastTransferOneToday).arg(name, last.at);
    return TextOf(language, Str::LastTransferLine).arg(name, last.at).arg(last.sentToday);
}

QString Status::trayTip() const {
    QString tip =
        plainLink.isEmpty() ? stateLine : stateLine + QStringLiteral(" (") + plainLink + u')';
    // While a file is sent the tip names it and its progress, as the status line does.
    if (link == LinkState::Sending && !transfer.name.isEmpty() && !statusLine.isEmpty())
        tip += u'\n' + statusLine;
    if (!queueLine.isEmpty()) tip += u'\n' + queueLine;
    return tip;
}

void StatusReport::updateTrayTip() {
    if (!status_.trayIconShown) return;
    QString tip = status_.trayTip();
    if (tip == shownTip_) return;
    shownTip_ = std::move(tip);
    view_.trayIconChanged(true, shownTip_);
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
    updateTrayTip();
}
void StatusReport::setServerLine(const ServerLine& line) {
    status_.server = line;
    status_.serverLine = ServerLineText(status_.language.value_or(Language::English), line);
    view_.serverLineChanged(line);
}
void StatusReport::setPlainLink(const QString& text) {
    if (status_.plainLink == text) return;
    status_.plainLink = text;
    updateTrayTip();
}
void StatusReport::setStatusLine(const QString& text) {
    status_.statusLine = text;
    view_.statusLineChanged(text);
    if (status_.link == LinkState::Sending) updateTrayTip();
}
void StatusReport::setStatusLineAndTip(const QString& text) {
    setStatusLine(text);
    status_.statusTip = text;
    view_.statusTipChanged(text);
}
void StatusReport::setExtraTransfers(const QStringList& lines) {
    if (status_.extraTransfers == lines) return;
    status_.extraTransfers = lines;
    view_.extraTransfersChanged(lines);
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
void StatusReport::setLastTransfer(const LastTransfer& last) {
    status_.lastTransfer = last;
    status_.lastTransferLine = LastTransferText(status_.language.value_or(Language::English), last);
    view_.lastTransferChanged(last);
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
    shownTip_ = status_.trayTip();
    view_.trayIconChanged(shown, shownTip_);
}
void StatusReport::requestClose() { view_.closeRequested(); }

}  // namespace courier
