#pragma once
// What the parts of the core share during one run: the store's keys, the status, the
// session (FTP or SFTP), the queue, and a read-only view of the core's own run state. Owned by
// Courier; the parts hold it by reference. Each part owns its own state (see README.md). Everything
// runs on one thread; transfers yield to the event loop after every chunk, so the parts' ticks run
// in the middle of an upload tick.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CompanionState.h"
#include "base/Clock.h"
#include "courier/Status.h"
#include "courier/Strings.h"
#include "store/ActivityLog.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "transfer/Session.h"

namespace courier {

// What the core (Courier) owns of a run, written in Courier.cpp only; the parts read it
// through RunContext::run.
struct RunState {
    std::optional<Language> language;  // chosen by start-up (and each start-over)
    std::string serverName;            // "Server" as configured, read at start-up and start-over
    std::string user, password;        // the login, read at start-up and start-over
    std::string autoConnect;           // "AUTOFT" as read at start-up
    bool stopped = false;              // the shutdown ran: nothing is shown or written any more
    bool stopOrdered = false;          // the exit was ordered: every network wait ends at once,
                                       // nothing new starts; the shutdown runs (inside a network
                                       // wait: once that wait has returned)
    int networkWaits = 0;              // network waits running the event loop right now: no
                                       // network operation may start inside them
    bool paused = false;               // the operator paused the uploads; the session stays open

    // The shutdown ran or is about to: a transfer or attempt that ends now is no failure.
    bool ending() const { return stopped || stopOrdered; }
};

// SIZE in bytes for people: "512 bytes", "1.2 KB", "3.0 MB", "2.1 GB" (units of 1000).
QString SizeText(int64_t size);

struct RunContext {
    // RUNSTATE is the core's, read-only here.
    RunContext(store::SettingsStore& store, std::string folder, StatusView& view,
               std::function<void()> yieldHook, const RunState& runState)
        : settings(store),
          status(view),
          appFolder(std::move(folder)),
          yield(std::move(yieldHook)),
          run(runState) {}

    // Text ID in the language start-up chose; empty before it chose one.
    QString text(Str id) const { return run.language ? TextOf(*run.language, id) : QString(); }

    // The queue line from the open queue (nothing outside the run).
    void showQueue();
    // Connected and no file under way: "Connected to the FTP server", or "Paused" while the
    // operator paused the uploads, with the link state to match.
    void showConnectedIdle();
    // A new session for PROTOCOL in place of the one held (closed first), wired to the
    // progress event, the yield and the network wait.
    void makeSession(store::Protocol protocol);
    // A failed attempt or transfer: MESSAGE (the FTP client's text) becomes the status line,
    // its tip and, on one line and with the time, the last error.
    void showFailure(const std::string& message);
    // "Sending NAME (1.2 of 3.0 MB, 450.0 KB/s)".
    QString transferLine(const TransferProgress& transfer) const;
    // The open queue; throws StoreError outside the run (before start-up opened it, after
    // the shutdown closed it).
    store::QueueDb& openQueue() const {
        if (!queue) throw store::StoreError("queue database is not open");
        return *queue;
    }

    CompanionState settings;
    StatusReport status;
    store::ActivityLog activity;  // $XDG_STATE_HOME/ftpcourier/activity.log, as the run starts
    std::string appFolder;        // ends in '/'
    std::function<void()> yield;  // runs pending events; re-enters the core
    // The session's wait hook (ftp/Wait.h): yields, and ends the wait once the exit is
    // ordered.
    std::function<bool()> networkWait;
    transfer::Session::ProgressHandler progress;  // the core's progress event
    const RunState& run;                          // the core's
    // Made by start-up for the configured protocol; made again by an attempt that finds
    // "Protocol" changed.
    std::unique_ptr<transfer::Session> session;
    store::Protocol sessionProtocol = store::Protocol::Ftp;
    std::unique_ptr<store::QueueDb> queue;  // opened by start-up, closed by the shutdown
};

}  // namespace courier
