#pragma once
// The status window: the core's status rendered as the program's one window (sized to its
// content at any scale, no maximize button; the close box minimizes; a real minimize hides
// it where a tray icon can bring it back), and the owner of the tray icon. Its lines have a
// width in text widths: long names are shortened in the middle (the whole line in the
// tooltip) and long texts wrap, so nothing is cut off and the window keeps its width. GUI
// thread only. The frame and the tray are in StatusWindow.cpp, the content in StatusPanel.cpp.
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "courier/Status.h"
#include "courier/Strings.h"

class QFrame;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace desktop {

class TrayIcon;

class StatusWindow : public QWidget, public courier::StatusView {
    Q_OBJECT

  public:
    explicit StatusWindow(QWidget* parent = nullptr);
    ~StatusWindow() override;

    // Shows the window as start-up left it: a minimized window stays hidden where a tray
    // can bring it back; elsewhere it is shown (minimized in the task bar after a complete
    // start-up).
    void showAsStarted();
    // Shown with the layout and every line as they are now.
    void setVisible(bool visible) override;

    // What the tray menu's pause entry runs (the core's setPaused); unset: nothing.
    void setPauseHandler(std::function<void(bool)> handler) { pauseHandler_ = std::move(handler); }
    // What the tray menu's "Connect now" / "Retry now" runs (the core's connectNow).
    void setConnectHandler(std::function<void()> handler) { connectHandler_ = std::move(handler); }
    // The tray menu's actions, also for tests: the log folder in the file manager, the
    // last error on the clipboard, pause or resume.
    void openLogFolder() const;
    void copyLastError() const;
    void requestPause(bool paused);

    // The widgets, for reading (tests).
    const QFrame* panel() const { return panel_; }
    const QLabel* stateLine() const { return stateLine_; }
    const QLabel* serverLine() const { return serverLine_; }
    const QLabel* statusLine() const { return statusLine_; }
    const QProgressBar* progressBar() const { return progressBar_; }
    const QLabel* lastTransferLine() const { return lastTransferLine_; }
    const QLabel* queueLine() const { return queueLine_; }
    const QLabel* extraTransfersLine() const { return extraTransfers_; }
    const QLabel* lastErrorLine() const { return lastErrorLine_; }
    const QLabel* versionLine() const { return versionLine_; }
    // Changes wait for the layout's rest to end (at most 100 ms); tests wait for them.
    bool layoutHeld() const { return layoutHeld_; }
    // The tray icon while one exists, else null.
    const TrayIcon* trayIcon() const { return tray_.get(); }

    // --- StatusView ---
    void stateLineChanged(const QString& text) override;
    void linkChanged(courier::LinkState link) override;
    void serverLineChanged(const courier::ServerLine& line) override;
    void statusLineChanged(const QString& text) override;
    void statusTipChanged(const QString& tip) override;
    void queueLineChanged(const QString& text) override;
    void extraTransfersChanged(const QStringList& lines) override;
    void lastErrorChanged(const QString& line) override;
    void lastTransferChanged(const courier::LastTransfer& last) override;
    void versionLineChanged(const QString& text) override;
    void pausedChanged(bool paused) override;
    void languageChosen(courier::Language language) override;
    void panelShown(bool shown) override;
    void progressShown(bool shown) override;
    void progressRangeChanged(int64_t minimum, int64_t maximum) override;
    void progressChanged(int64_t value) override;
    void minimizeRequested() override;
    void trayIconChanged(bool shown, const QString& tip) override;
    void closeRequested() override;

  protected:
    void closeEvent(QCloseEvent* event) override;                // the close request
    void changeEvent(QEvent* event) override;                    // hide on a real minimize
    bool event(QEvent* event) override;                          // repaints and layouts paced
    bool eventFilter(QObject* watched, QEvent* event) override;  // the panel's layouts

  private:
    // The panel, the last transfer and the version line, added to OUTER.
    void buildContent(QVBoxLayout& outer);
    // A minimized window hides only while a tray icon exists to bring it back.
    bool canHideToTray() const;
    // The line widths and the bar's height follow the panel's font.
    void fitPanelToFont();
    // The server and last transfer lines, shortened to their width where needed.
    void showServerLine();
    // FIT false: the whole line, fitted when the window is next shown.
    void showLastTransfer(bool fit = true);
    // A wrapping line: TEXT where a short last word stays with the one before.
    static void setWrappedText(QLabel* label, const QString& text);

    QFrame* panel_ = nullptr;
    QLabel* stateLine_ = nullptr;
    QLabel* serverLine_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    int barShift_ = 0;                  // the bar counts units of 2^barShift_ bytes
    QLabel* extraTransfers_ = nullptr;  // a line per extra session's transfer; hidden if none
    QLabel* queueLine_ = nullptr;
    QLabel* lastErrorLine_ = nullptr;
    QLabel* lastTransferLine_ = nullptr;
    QLabel* versionLine_ = nullptr;
    std::unique_ptr<TrayIcon> tray_;
    std::function<void(bool)> pauseHandler_;
    std::function<void()> connectHandler_;
    courier::ServerLine server_;
    courier::LastTransfer lastTransfer_;
    QString lastError_;  // one line, for the clipboard
    courier::LinkState link_ = courier::LinkState::Off;
    bool paused_ = false;
    courier::Language language_ = courier::Language::English;
    bool closeAllowed_ = false;
    // A backlog changes the lines hundreds of times a second; the window repaints at most
    // once a frame, with every change of the frame at once.
    std::optional<std::chrono::steady_clock::time_point> lastRepaint_;  // empty: none yet
    QTimer heldRepaint_;
    bool repaintOnRestore_ = false;  // a repaint came while minimized
    // The layout (the lines' sizes, the window's) follows the changes at most every
    // kLayoutInterval: after it ran it rests until the interval is over, then takes every
    // change made meanwhile at once. Hidden, it does not run at all.
    void restLayouts();
    void endLayoutRest();
    // A layout request or a resize of the window or the panel.
    void layoutEvent(const QEvent& event);
    QTimer layoutRest_;
    bool layoutHeld_ = false;       // a change came while the layout rested
    bool fitLastTransfer_ = false;  // the last transfer line is fitted once shown
};

}  // namespace desktop
