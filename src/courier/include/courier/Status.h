#pragma once
// What the core shows: the texts and states of the status display, and the interface a
// view implements to follow them. The core keeps the current values (tests read them) and
// tells its view about every change, on the thread the core runs on.
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "courier/Locale.h"

namespace courier {

// What the connection is doing; the tray shows one icon for each.
enum class LinkState {
    Off,         // automatic connecting is off (or start-up has not got there)
    Connecting,  // the first attempts
    Connected,   // logged in, idle
    Sending,     // a transfer is under way
    Failing,     // an attempt failed: reconnecting, or waiting for the next attempt
    Paused,      // connected, and the operator paused the uploads
};

// The server line's parts: the window fits each name into its line.
struct ServerLine {
    QString host;  // "HOST:PORT"
    QString user, folder;
    // How the last attempt used TLS ("TLS 1.3, verified"); empty before one.
    QString tls;
    bool operator==(const ServerLine&) const = default;
};

// "Server: HOST:PORT", "User: NAME", "Folder: DIR" and the TLS state (when known) in
// LANGUAGE; the server line is them joined by kServerLineGap.
QStringList ServerLineParts(Language language, const ServerLine& line);
inline constexpr const char16_t* kServerLineGap = u"   ";
QString ServerLineText(Language language, const ServerLine& line);

// The last file that arrived. NAME is empty when none is known.
struct LastTransfer {
    QString name;           // the remote name
    QString at;             // "HH:mm:ss" when it was today, else "YYYY-MM-dd HH:mm:ss"
    int64_t sentToday = 0;  // files sent today
    bool operator==(const LastTransfer&) const = default;
};

// "Last transfer: NAME at TIME; N files sent today" in LANGUAGE, with the name as given
// (the window passes it shortened); empty when none is known.
QString LastTransferText(Language language, const LastTransfer& last, const QString& name);
inline QString LastTransferText(Language language, const LastTransfer& last) {
    return LastTransferText(language, last, last.name);
}

// The file being sent. NAME is empty when none is.
struct TransferProgress {
    QString name;               // the remote name
    int64_t sentBytes = 0;      // confirmed sent so far
    int64_t totalBytes = 0;     // the whole file
    double bytesPerSecond = 0;  // since the transfer began
};

// The display's current values.
struct Status {
    LinkState link = LinkState::Off;
    QString stateLine = QStringLiteral("Starting...");
    // Server, port, user and folder, and the TLS state once the client has one.
    ServerLine server;
    QString serverLine;  // the same as one text
    // The transfer under way, the last one's outcome, or the last failure.
    QString statusLine;
    QString statusTip;
    TransferProgress transfer;
    // The transfers of the extra sessions of a backlog, one short line each ("NAME: 1.2 KB
    // / 3.0 MB"); empty while only session one sends.
    QStringList extraTransfers;
    int64_t queueLength = 0, givenUpCount = 0;
    QString queueLine;
    // The last failure, on one line, and when it happened ("YYYY-MM-dd HH:mm:ss").
    QString lastError, lastErrorAt;
    QString lastErrorLine;  // both, as the window shows them
    LastTransfer lastTransfer;
    QString lastTransferLine;  // the same as one text
    QString versionLine;
    bool paused = false;               // the operator paused the uploads
    std::optional<Language> language;  // empty until start-up chose it
    bool panelShown = true;            // the connection panel
    bool progressShown = false;        // the bar inside the panel
    // The bar, in bytes of the transfer.
    int64_t progressMin = 0, progressMax = 100, progressValue = 0;
    bool minimizeRequested = false;  // start-up asked for the window minimized
    bool trayIconShown = false;
    // "plain" while the session is logged in without TLS, else empty.
    QString plainLink;

    // The tray icon's tip: the state line (with plainLink), the transfer's line while one
    // runs, and the queue line.
    QString trayTip() const;
};

// A view of the status. Every method has an empty default, so a core can run without one.
// progressChanged comes at most once per turn of the event loop during a transfer (the
// program's yield runs events every few milliseconds), and at once for a new range, a bar
// just shown and the end; a view moves its bar only while it is on screen. Texts that
// follow a transfer (the status line) come at most a few times a second.
class StatusView {
  public:
    virtual ~StatusView() = default;
    virtual void stateLineChanged(const QString& /*text*/) {}
    virtual void linkChanged(LinkState /*link*/) {}
    virtual void serverLineChanged(const ServerLine& /*line*/) {}
    virtual void statusLineChanged(const QString& /*text*/) {}
    virtual void statusTipChanged(const QString& /*tip*/) {}
    virtual void queueLineChanged(const QString& /*text*/) {}
    virtual void extraTransfersChanged(const QStringList& /*lines*/) {}
    virtual void lastErrorChanged(const QString& /*line*/) {}
    virtual void lastTransferChanged(const LastTransfer& /*last*/) {}
    virtual void versionLineChanged(const QString& /*text*/) {}
    virtual void pausedChanged(bool /*paused*/) {}
    // Start-up chose the language of the texts.
    virtual void languageChosen(Language /*language*/) {}
    virtual void panelShown(bool /*shown*/) {}
    virtual void progressShown(bool /*shown*/) {}
    // The bar's range and position, in bytes (files may be larger than 2 GiB).
    virtual void progressRangeChanged(int64_t /*minimum*/, int64_t /*maximum*/) {}
    virtual void progressChanged(int64_t /*value*/) {}
    // Start-up puts the window into the minimized state.
    virtual void minimizeRequested() {}
    // The tray icon comes (with TIP as its tool tip) or goes; while it exists, the tip
    // follows the state and queue lines.
    virtual void trayIconChanged(bool /*shown*/, const QString& /*tip*/) {}
    // The program's own exit has begun: the window may close now and stays hidden.
    virtual void closeRequested() {}
};

// The current values together with the view that follows them. Owned by the core.
class StatusReport {
  public:
    // VIEW, owned by the caller, must outlive this object.
    explicit StatusReport(StatusView& view) : view_(view) {}

    const Status& current() const { return status_; }

    void setStateLine(const QString& text);
    void setLink(LinkState link);
    // The text follows the language start-up chose (English before).
    void setServerLine(const ServerLine& line);
    void setPlainLink(const QString& text);
    void setStatusLine(const QString& text);
    // The status line with the same text as its tool tip (connection errors).
    void setStatusLineAndTip(const QString& text);
    // The transfer's numbers (no view call: the status line shows them).
    void setTransfer(const TransferProgress& transfer) { status_.transfer = transfer; }
    void setTransferBytes(int64_t sent, int64_t total) {
        status_.transfer.sentBytes = sent;
        status_.transfer.totalBytes = total;
    }
    void setExtraTransfers(const QStringList& lines);
    void setQueue(int64_t length, int64_t givenUp, const QString& line);
    void setLastError(const QString& error, const QString& at, const QString& line);
    void setLastTransfer(const LastTransfer& last);
    void setVersionLine(const QString& text);
    void setPaused(bool paused);
    void setLanguage(Language language);
    void showPanel(bool shown);
    void showProgress(bool shown);
    // The range reaches the view only when it changed. The value is always kept; the view
    // gets it when a redraw is due (see StatusView), so a transfer can set it per chunk.
    // Uses the event loop of the calling thread.
    void setProgressRange(int64_t minimum, int64_t maximum);
    void setProgress(int64_t value);
    void requestMinimize();
    void showTrayIcon(bool shown);
    void requestClose();

  private:
    void updateTrayTip();

    StatusView& view_;
    Status status_;
    QString shownTip_;               // the tray icon's tip as the view last got it
    bool progressRedrawDue_ = true;  // the next value reaches the view in any case
    bool loopTurned_ = true;         // the event loop ran since the view got a value
    QObject turns_;                  // receives the event loop's turns
};

}  // namespace courier
