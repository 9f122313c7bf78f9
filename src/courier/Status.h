#pragma once
// What the core shows: the texts and states of the status display, and the interface a
// view implements to follow them. The core keeps the current values (tests read them) and
// tells its view about every change, on the thread the core runs on.
#include <QString>
#include <chrono>

// The display's current values.
struct Status {
    QString caption = QStringLiteral("FTP Server");  // window title and tray tip
    QString stateLine = QStringLiteral("Connection FTP server,Please wait...");
    QString serverLine;
    QString statusLine = QStringLiteral("状态：");
    QString statusTip;
    QString lastTransferLine;
    QString versionLine = QStringLiteral("FTP Ver:3.6");
    bool panelShown = false;    // the connection panel, once automatic connecting is on
    bool progressShown = true;  // the bar inside the panel
    // Kept in single precision, as the display defines them.
    float progressMin = 0, progressMax = 100, progressValue = 0;
    bool minimizeRequested = false;  // start-up asked for the window minimized
    bool trayIconShown = false;
};

// A view of the status. Every method has an empty default, so a core can run without one.
// progressChanged comes at most about 30 times a second during a transfer, and at once for
// a new range, a bar just shown and the end; a view moves its bar only while it is on
// screen.
class StatusView {
  public:
    virtual ~StatusView() = default;
    virtual void captionChanged(const QString& /*caption*/) {}
    virtual void stateLineChanged(const QString& /*text*/) {}
    virtual void serverLineChanged(const QString& /*text*/) {}
    virtual void statusLineChanged(const QString& /*text*/) {}
    virtual void statusTipChanged(const QString& /*tip*/) {}
    virtual void lastTransferChanged(const QString& /*text*/) {}
    virtual void panelShown(bool /*shown*/) {}
    virtual void progressShown(bool /*shown*/) {}
    virtual void progressRangeChanged(float /*minimum*/, float /*maximum*/) {}
    virtual void progressChanged(float /*value*/) {}
    // Start-up puts the window into the minimized state.
    virtual void minimizeRequested() {}
    // The tray icon comes (with TIP as its tool tip) or goes.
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

    void setCaption(const QString& caption);
    void setStateLine(const QString& text);
    void setServerLine(const QString& text);
    void setStatusLine(const QString& text);
    // The status line with the same text as its tool tip (connection errors).
    void setStatusLineAndTip(const QString& text);
    void setLastTransfer(const QString& text);
    void showPanel(bool shown);
    void showProgress(bool shown);
    // The range reaches the view only when it changed. The value is always kept; the view
    // gets it when a redraw is due (see StatusView), so a transfer can set it per chunk.
    void setProgressRange(float minimum, float maximum);
    void setProgress(float value);
    void requestMinimize();
    void showTrayIcon(bool shown);
    void requestClose();

  private:
    StatusView& view_;
    Status status_;
    bool progressRedrawDue_ = true;  // the next value reaches the view whatever the time
    float progressDrawnValue_ = 0;   // the value the view got last, and when
    std::chrono::steady_clock::time_point progressDrawn_{};
};
