#pragma once
// The main window: it holds the program's state and all of its handlers (start-up and
// shutdown, the flag poll, the connection manager, the upload cycle, the billing import and
// the progress display). Everything runs on the GUI thread; transfers yield to the event
// loop after every chunk, so handlers run in the middle of an upload tick.
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "store/Clock.h"

class QFrame;
class QLabel;
class QProgressBar;
class cFTP;

class Form1 : public QWidget {
    Q_OBJECT

  public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // --- Handlers. Public so that tests drive them directly. ---
    void Form_Load();           // start-up; runs before the window is shown
    void Form_Unload();         // shutdown; then the process ends
    void Timer1_Timer();        // the companion's flags
    void Timer2_Timer();        // restart countdown
    void Timer4_Timer();        // one connect attempt
    void Timer5_Timer();        // one upload
    void TimerFile_Timer();     // billing-file import
    void mTimer5Retry_Timer();  // the cycle again, a while after a trapped failure
    void mFTP_FileTransferProgress(int32_t& lCurrentBytes, int32_t& lTotalBytes);

    // The program's own exit order: sets mAllowUnload, runs the shutdown once and asks the
    // event loop to end with EXITCODE (0 on the companion's order, 75 after the countdown).
    void UnloadWindow(int exitCode);
    bool Unloaded() const { return mUnloaded; }
    int ExitCode() const { return mExitCode; }

    // Shows the window as start-up left it, once the load handler has returned: a
    // minimized window stays hidden where a tray can bring it back; elsewhere it is shown
    // (minimized in the task bar after a complete start-up).
    void ShowAsLoaded();

    // Text of string N in the language chosen at start-up.
    QString Str(int n) const;

    // --- Controls, under their names. ---
    QFrame* Picture2 = nullptr;
    std::array<QLabel*, 2> Label1{};  // (0) state line, (1) server line
    QLabel* Label2 = nullptr;         // status line
    QProgressBar* pb = nullptr;
    QFrame* Shape1 = nullptr;
    std::array<QLabel*, 2> Label3{};  // only (1) exists: the last-transfer line
    QLabel* Label4 = nullptr;         // version label
    QTimer Timer1, Timer2, Timer4, Timer5, TimerFile;

    // Progress bar values, kept in single precision as the display defines them.
    float pbMin = 0, pbMax = 100, pbValue = 0;

    // --- Fields. ---
    std::unique_ptr<cFTP> mFTP;
    std::string mServerAddress, mUser, mPassword, mAutoFlag;
    int16_t mRetryCount = 0;
    bool mAllowUnload = false;
    clk::TimePoint mGaveUpAt{};
    // Single shot, armed by a trapped failure of an upload tick. Nothing else re-arms
    // Timer5 while the session stays open, so without it a passing fault (the store busy
    // for longer than its timeout) would stop the queue from draining until the companion
    // asks again.
    QTimer mTimer5Retry;

  protected:
    void closeEvent(QCloseEvent* event) override;  // the close request
    void changeEvent(QEvent* event) override;      // hide on a real minimize

  private:
    // A minimized window hides only while a tray icon exists to bring it back.
    static bool CanHideToTray();
    void SetProgressRange(float minimum, float maximum);
    void SetProgressValue(float value);

    // Steps of the upload tick (UploadCycle.cpp). They may throw; Timer5_Timer traps.
    void RunUploadTick(std::string& strOldData, std::string& strNewData);
    void SendNamedPair(const std::string& strOldData, const std::string& strNewData);
    void SendQueueHead(std::string& strOldData, std::string& strNewData);
    // Shows the transfer, notes its start and sends the file; yields to the event loop.
    bool TransferPair(const std::string& strOldData, const std::string& strNewData,
                      clk::TimePoint& started);
    void RecordSuccess(clk::TimePoint started);
    // What becomes of a pair whose transfer failed: retried from the named-pair keys after
    // the reconnect, given up at the third failure, or no longer in the keys because the
    // companion named another file during the transfer.
    enum class Retry { FromKeys, GivenUp, NotHeld };
    Retry RecordFailedTransfer(bool namedPair, const std::string& strOldData,
                               const std::string& strNewData);

    // Commits the settings write the store held back (the hot "lCurrentBytes").
    void FlushHeldSettings();
    // The start-up steps after the trap (Lifecycle.cpp); they may throw.
    void LoadSteps();
    void ShowConnectingDisplay();
    void UnloadSteps();

    QTimer mFlushTimer;           // single shot, 1 ms after the store held a write
    bool mUnloadStarted = false;  // Form_Unload runs once, even if ordered twice
    bool mUnloaded = false;
    int mExitCode = 0;
};
