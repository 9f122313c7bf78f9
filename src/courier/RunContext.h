#pragma once
// What the parts of the core share during one run: the store's keys, the status, the FTP
// session, the queue and the run's own values. Owned by Courier; the parts hold it by
// reference. Everything runs on one thread; transfers yield to the event loop after every
// chunk, so the parts' ticks run in the middle of an upload tick.
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "courier/CompanionState.h"
#include "courier/Status.h"
#include "courier/Strings.h"
#include "ftp/cFTP.h"
#include "store/ActivityLog.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"

// The failed transfers of one pair, towards giving it up; forgotten at its success or when
// it is given up.
struct PairFailures {
    int32_t attempts = 0;           // failed transfers of it
    int32_t refusals = 0;           // of them, the server's refusals of the file itself
    clk::TimePoint firstFailure{};  // when the first of them failed
    clk::TimePoint retryAt{};       // not tried again before this
};

// A local file that changed while it was sent: its size and modification time then, so
// that it is sent again only once they hold still for a tick.
struct UnsettledFile {
    std::string localPath;
    int64_t size = -1, modifiedNs = -1;
};

struct RunState {
    std::optional<Language> language;  // chosen by start-up (and each start-over)
    std::string serverName;            // "Server" as configured, read at start-up and start-over
    std::string user, password;        // the login, read at start-up and start-over
    std::string autoConnect;           // "AUTOFT" as read at start-up
    bool connected = false;            // the upload cycle runs only while this is true
    bool uploading = false;            // an upload tick is in progress
    // Towards giving up the pairs that failed, by pair. A restart forgets them: a pair is then
    // tried at once, and its 24 hours start again.
    std::map<QueueRow, PairFailures> failures;
    // Pairs given up in this run after failures that were all transient (the connection,
    // timeouts, 4xx), to be tried once more when the next transfer succeeds; and those
    // that had that second chance already.
    std::vector<QueueRow> transientGiveUps;
    std::set<QueueRow> secondChances;
    // Failed transfers of PAIR so far (0: none since its last success).
    int32_t attemptsOf(const QueueRow& pair) const {
        const auto it = failures.find(pair);
        return it == failures.end() ? 0 : it->second.attempts;
    }
    UnsettledFile unsettled;   // the last file that changed while it was sent
    double uploadTotal = 0;    // successful uploads
    bool stopped = false;      // the shutdown ran: nothing is shown or written any more
    bool stopOrdered = false;  // the exit was ordered: every network wait ends at once,
                               // nothing new starts; the shutdown runs (inside a network
                               // wait: once that wait has returned)
    int networkWaits = 0;      // network waits running the event loop right now: no
                               // network operation may start inside them
    bool paused = false;       // the operator paused the uploads; the session stays open
    // How the last connect attempt used TLS, for the server line ("TLS 1.3, verified");
    // empty before the first attempt and after one that never reached the server.
    QString tlsState;
    // When the transfer under way began, and when its status line last changed (empty: the
    // next progress event shows its line at once).
    std::chrono::steady_clock::time_point transferStarted;
    std::optional<std::chrono::steady_clock::time_point> transferTextAt;
    int transferChunksToClock = 0;  // progress events before the clock is read again

    // The shutdown ran or is about to: a transfer or attempt that ends now is no failure.
    bool ending() const { return stopped || stopOrdered; }
};

// SIZE in bytes for people: "512 bytes", "1.2 KB", "3.0 MB", "2.1 GB" (units of 1000).
QString SizeText(int64_t size);

struct RunContext {
    RunContext(SettingsStore& store, std::string folder, StatusView& view,
               std::function<void()> yieldHook)
        : settings(store),
          status(view),
          appFolder(std::move(folder)),
          yield(std::move(yieldHook)) {}

    // Text ID in the language start-up chose; empty before it chose one.
    QString text(Str id) const { return state.language ? TextOf(*state.language, id) : QString(); }

    // The server line: "Server: HOST:PORT  User: NAME  Folder: DIR", read from the store,
    // and after an attempt its TLS state: "TLS 1.3, verified", "TLS 1.3, pinned", "plain"
    // or "TLS refused: WHY".
    QString serverLine();
    // The TLS state the server line shows after an attempt that LOGGEDIN or not, from the
    // client's outcome TLS; empty when the attempt never got as far as TLS.
    QString tlsStateText(bool loggedIn, const ftp::TlsOutcome& tls) const;
    // The queue line from the open queue (nothing outside the run).
    void showQueue();
    // A failed attempt or transfer: MESSAGE (the FTP client's text) becomes the status line,
    // its tip and, on one line and with the time, the last error.
    void showFailure(const std::string& message);
    // "Sending NAME (1.2 of 3.0 MB, 450.0 KB/s)".
    QString transferLine(const TransferProgress& transfer) const;
    // The open queue; throws StoreError outside the run (before start-up opened it, after
    // the shutdown closed it).
    QueueDb& openQueue() const {
        if (!queue) throw StoreError("queue database is not open");
        return *queue;
    }

    CompanionState settings;
    StatusReport status;
    ActivityLog activity;         // $XDG_STATE_HOME/ftpcourier/activity.log, as the run starts
    std::string appFolder;        // ends in '/'
    std::function<void()> yield;  // runs pending events; re-enters the core
    // The session's wait hook (ftp/Wait.h): yields, and ends the wait once the exit is
    // ordered.
    std::function<bool()> networkWait;
    RunState state;
    std::unique_ptr<cFTP> session;   // made by start-up
    std::unique_ptr<QueueDb> queue;  // opened by start-up, closed by the shutdown
};
