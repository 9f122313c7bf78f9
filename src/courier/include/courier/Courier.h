#pragma once
// The main job, one object per run: start-up, the flag poll, the connection manager, the
// upload cycle, the billing import and the shutdown, driven by QTimer on the thread that
// runs the event loop. It owns the run's state and the FTP session; the settings store,
// the view and the yield are the caller's.
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "courier/Locale.h"
#include "courier/Status.h"
#include "courier/Strings.h"

namespace transfer {
class Session;
}  // namespace transfer
namespace store {
class QueueDb;
}  // namespace store
namespace store {
class SettingsStore;
}  // namespace store

namespace courier {

class BillingImport;
class ConnectionManager;
class FlagPoll;
class UploadCycle;
struct RunContext;
struct RunState;

class Courier {
  public:
    // STORE and VIEW, owned by the caller, must outlive the object. APPFOLDER holds the
    // queue, the billing and language files and the log (a '/' is added when missing).
    // YIELD runs pending events; a transfer calls it after every chunk, so every tick of
    // the core may run inside an upload tick. Registers for the store's held writes.
    Courier(store::SettingsStore& store, std::string appFolder, StatusView& view,
            std::function<void()> yield);
    ~Courier();
    Courier(const Courier&) = delete;
    Courier& operator=(const Courier&) = delete;

    // Start-up: "FTP_OK", the UDP port probe, the language, the restored last transfer
    // and total, the queue, the import, "Date", the tray icon, the flag poll, the session
    // (passive, binary), then the connection attempts when "AUTOFT" is "Y". A failing step
    // ends start-up there, logged under "Load": what it had started is stopped again,
    // "FTP_OK" and "FTP_OpenConnection" read "False" where the store still takes a write,
    // and false is returned (startFailure() tells why); the caller then ends the process.
    // Never waits for the network: the first attempt runs from the event loop.
    bool start();
    const std::string& startFailure() const { return startFailure_; }
    // The program's own exit order: runs the shutdown once (logged under "Unload" when a
    // step fails) and asks the event loop to end with EXITCODE (0 on the companion's order
    // and stop signals). The activity log gets REASON as the order comes and the exit
    // status once the shutdown ran. Later orders change nothing. Ordered
    // inside a network wait, it ends that wait and the shutdown runs from the event loop
    // as soon as the waiting call has returned.
    void stop(int exitCode, const std::string& reason = "stop ordered");
    bool stopped() const;
    int exitCode() const { return exitCode_; }

    // The transfer's progress event (every 255-byte chunk): the bar (the bytes handed over
    // less those the server has not acknowledged yet), "lCurrentBytes" (handed over) and the
    // status line (see TransferDisplay), then the yield. Nothing after the shutdown. Trapped:
    // "--mFTP_FileTransferProgress".
    void onTransferProgress(int64_t currentBytes, int64_t totalBytes);

    // The operator's pause: no new transfer starts while PAUSED; the session stays open.
    // A file under way finishes first ("Pausing after NAME"), then the state is "Paused"
    // with its own link state. Resuming arms the next upload tick.
    void setPaused(bool paused);
    // The operator's "Connect now" (or "Retry now" while waiting for the next attempt):
    // an attempt as soon as the event loop is free. With automatic connecting off, the
    // login is read as a start with it on reads it. Nothing while connected. Trapped:
    // logged under "ConnectNow".
    void connectNow();

    // --- Start-up steps that a host without the whole start-up (tests, benchmarks) runs. ---
    // Opens APPFOLDER + "FTPmdb.Data"; throws StoreError.
    void openQueue();
    // Makes the session for the configured "Protocol" (FTP: passive, binary), wired to the
    // progress event and the yield.
    void makeSession();
    // The login the attempts use (start-up reads it from the store).
    void useServer(const std::string& name, const std::string& user, const std::string& password);
    // The language of the texts (start-up chooses it).
    void useLanguage(Language language);

    // What the core shows now (its view has been told the same).
    const Status& status() const;
    // Text ID in the language start-up chose (empty before).
    QString text(Str id) const;
    // The run's values the core owns; each part has its own (connection(), upload()).
    const RunState& state() const { return *state_; }
    // The session (null before makeSession) and the queue (null outside the run); both
    // stay the core's.
    transfer::Session* session();
    store::QueueDb* queue();
    // The application folder, ending in '/'.
    const std::string& appFolder() const;

    // The parts, each with its tick.
    ConnectionManager& connection() { return *connection_; }
    UploadCycle& upload() { return *upload_; }
    BillingImport& billing() { return *billing_; }
    FlagPoll& flagPoll() { return *flagPoll_; }

  private:
    void startSteps();
    // The language of the texts, from "RECini.ini" or the locale; the version line in it.
    void chooseLanguage();
    // "AUTOFT": true when it is "Y"; else the state line says that nothing is attempted.
    bool readAutoConnect();
    // "Server", "User" and "Password" into the run.
    void readLogin();
    // The connection manager's start-over after a long outage: what start-up reads, read
    // again inside the process; false when "AUTOFT" is no longer "Y".
    bool startOver();
    void showConnecting();
    void stopSteps();
    // Undoes a start-up that failed half-way (timers, session, queue, "FTP_OK").
    void abandonStart();
    // The session's wait hook: yields, and says whether the wait must end.
    bool onNetworkWait();
    // Commits the settings write the store held back (the hot "lCurrentBytes").
    void flushHeldSettings();

    // By pointer, so that the parts stay private to the library; made in this order.
    std::unique_ptr<RunState> state_;  // written here only; the parts read it through context_->run
    std::unique_ptr<RunContext> context_;
    std::unique_ptr<ConnectionManager> connection_;
    std::unique_ptr<UploadCycle> upload_;
    std::unique_ptr<BillingImport> billing_;
    std::unique_ptr<FlagPoll> flagPoll_;
    QTimer flushTimer_;         // single shot, 1 ms after the store held a write
    QTimer deferredStopTimer_;  // single shot: the stop ordered inside a network wait
    std::string startFailure_;
    bool stopStarted_ = false;
    int exitCode_ = 0;
};

}  // namespace courier
