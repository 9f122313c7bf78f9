#pragma once
// The status window: the core's status rendered as the program's one window (fixed size;
// the close box minimizes; a real minimize hides it where a tray icon can bring it back),
// and the owner of the tray icon. GUI thread only.
#include <QWidget>
#include <memory>

#include "courier/Status.h"

class QFrame;
class QLabel;
class QProgressBar;
class TrayIcon;

class StatusWindow : public QWidget, public StatusView {
    Q_OBJECT

  public:
    explicit StatusWindow(QWidget* parent = nullptr);
    ~StatusWindow() override;

    // Shows the window as start-up left it: a minimized window stays hidden where a tray
    // can bring it back; elsewhere it is shown (minimized in the task bar after a complete
    // start-up).
    void showAsStarted();

    // The widgets, for reading (tests).
    const QFrame* panel() const { return panel_; }
    const QLabel* stateLine() const { return stateLine_; }
    const QLabel* serverLine() const { return serverLine_; }
    const QLabel* statusLine() const { return statusLine_; }
    const QProgressBar* progressBar() const { return progressBar_; }
    const QLabel* lastTransferLine() const { return lastTransferLine_; }
    const QLabel* versionLine() const { return versionLine_; }
    // The tray icon while one exists, else null.
    const TrayIcon* trayIcon() const { return tray_.get(); }

    // --- StatusView ---
    void captionChanged(const QString& caption) override;
    void stateLineChanged(const QString& text) override;
    void serverLineChanged(const QString& text) override;
    void statusLineChanged(const QString& text) override;
    void statusTipChanged(const QString& tip) override;
    void lastTransferChanged(const QString& text) override;
    void panelShown(bool shown) override;
    void progressShown(bool shown) override;
    void progressRangeChanged(float minimum, float maximum) override;
    void progressChanged(float value) override;
    void minimizeRequested() override;
    void trayIconChanged(bool shown, const QString& tip) override;
    void closeRequested() override;

  protected:
    void closeEvent(QCloseEvent* event) override;  // the close request
    void changeEvent(QEvent* event) override;      // hide on a real minimize

  private:
    // A minimized window hides only while a tray icon exists to bring it back.
    bool canHideToTray() const;

    QFrame* panel_ = nullptr;
    QLabel* stateLine_ = nullptr;
    QLabel* serverLine_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QFrame* lastTransferBox_ = nullptr;
    QLabel* lastTransferLine_ = nullptr;
    QLabel* versionLine_ = nullptr;
    std::unique_ptr<TrayIcon> tray_;
    bool closeAllowed_ = false;
};
