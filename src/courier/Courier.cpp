#include "courier/Courier.h"

#include <unistd.h>

#include <QCoreApplication>

#include "BillingImport.h"
#include "ConnectionManager.h"
#include "FlagPoll.h"
#include "Network.h"
#include "RunContext.h"
#include "Trap.h"
#include "UploadCycle.h"
#include "courier/Locale.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/Text.h"
#include "store/Version.h"

namespace courier {

namespace {

// Bound for a moment at start-up: it fails while another program holds the port.
constexpr uint16_t kProbePort = 1434;
constexpr const char* kQueueFile = "FTPmdb.Data";

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

Courier::Courier(store::SettingsStore& store, std::string appFolder, StatusView& view,
                 std::function<void()> yield)
    : state_(std::make_unique<RunState>()),
      context_(std::make_unique<RunContext>(store, WithSlash(std::move(appFolder)), view,
                                            std::move(yield), *state_)),
      connection_(std::make_unique<ConnectionManager>(
          *context_, [this] { upload_->onConnected(); }, [this] { return startOver(); },
          [this] { return upload_->uploading(); })),
      upload_(std::make_unique<UploadCycle>(*context_, *connection_)),
      // Rows the import queued go out as soon as the event loop is free.
      billing_(std::make_unique<BillingImport>(*context_,
                                               [this] {
                                                   if (connection_->connected() &&
                                                       !upload_->uploading())
                                                       upload_->arm();
                                               })),
      flagPoll_(std::make_unique<FlagPoll>(*context_, *upload_, [this](int code) {
          stop(code, "the companion's stop order (FTP_OK False)");
      })) {
    context_->networkWait = [this] { return onNetworkWait(); };
    context_->progress = [this](int64_t& currentBytes, int64_t& totalBytes) {
        onTransferProgress(currentBytes, totalBytes);
    };
    deferredStopTimer_.setSingleShot(true);
    deferredStopTimer_.setInterval(0);
    QObject::connect(&deferredStopTimer_, &QTimer::timeout, &deferredStopTimer_,
                     [this] { stop(exitCode_); });
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(1);
    QObject::connect(&flushTimer_, &QTimer::timeout, &flushTimer_, [this] { flushHeldSettings(); });
    store.SetHeldWriteNotifier([this] { flushTimer_.start(); });
}

bool Courier::stopped() const { return state_->stopped; }
const Status& Courier::status() const { return context_->status.current(); }
QString Courier::text(Str id) const { return context_->text(id); }
transfer::Session* Courier::session() { return context_->session.get(); }
store::QueueDb* Courier::queue() { return context_->queue.get(); }
const std::string& Courier::appFolder() const { return context_->appFolder; }

Courier::~Courier() {
    context_->settings.store().SetHeldWriteNotifier({});
    if (context_->session) context_->session->CloseConnection();
}

bool Courier::start() {
    try {
        startSteps();
        return true;
    } catch (const std::exception& e) {
        startFailure_ = e.what();
    } catch (...) {
        startFailure_ = "Unexpected failure";
    }
    store::WriteLog(startFailure_ + "Load");
    context_->activity.write("Start-up failed: " + startFailure_, store::Priority::Failure);
    abandonStart();
    return false;
}

void Courier::abandonStart() {
    connection_->stop();
    upload_->disarm();
    upload_->stopExtraSessions();
    flagPoll_->stop();
    billing_->stop();
    context_->status.showTrayIcon(false);
    if (context_->session) context_->session->CloseConnection();
    context_->queue.reset();
    state_->stopped = true;
    // The companion must not read a run that is not there. The store itself may be what
    // failed: the start-up's one log line says so already.
    try {
        context_->settings.reportConnection(false);
        context_->settings.store().WriteSetting(keys::kFlagsApp, keys::kFlagsSection,
                                                keys::kRunning, keys::kFalse);
        context_->settings.store().Flush();
    } catch (const std::exception&) {
    }
}

bool Courier::onNetworkWait() {
    RunState& state = *state_;
    if (state.stopOrdered || state.stopped) return true;
    // Counted so that the ticks which run in the yield start no second network operation.
    struct Count {
        int& n;
        explicit Count(int& counter) : n(counter) { ++n; }
        ~Count() { --n; }
    } count(state.networkWaits);
    if (context_->yield) context_->yield();
    return state.stopOrdered || state.stopped;
}

void Courier::openQueue() {
    context_->queue = std::make_unique<store::QueueDb>(context_->appFolder + kQueueFile);
    context_->queue->createJournals();
}

void Courier::makeSession() {
    context_->makeSession(store::ParseProtocol(context_->settings.attemptSettings().protocol));
}

void Courier::useServer(const std::string& name, const std::string& user,
                        const std::string& password) {
    state_->serverName = name;
    state_->user = user;
    state_->password = password;
}

void Courier::useLanguage(Language language) { state_->language = language; }

void Courier::startSteps() {
    CompanionState& settings = context_->settings;
    StatusReport& status = context_->status;
    // The diagnostic log writes below the application folder; set first, so that a store
    // that cannot be written is logged too.
    store::SetLogAppFolder(context_->appFolder);
    // Before anything else, so that the companion writes its billing file where it is read.
    settings.store().WriteSetting(keys::kOwnApp, keys::kPathsSection, keys::kAppFolder,
                                  context_->appFolder);
    context_->activity.write("Started ftpcourier " FTPCOURIER_VERSION " (pid " +
                             std::to_string(::getpid()) + "); application folder " +
                             context_->appFolder);
    settings.reportRunning();
    ProbeUdpPort(kProbePort);
    chooseLanguage();
    status.requestMinimize();
    upload_->restoreLastTransfer();
    openQueue();
    context_->showQueue();
    upload_->showLastTransfer();
    billing_->start();
    settings.stampDate();
    status.showTrayIcon(true);
    flagPoll_->start();
    makeSession();

    if (!readAutoConnect()) {
        context_->activity.write("Started; automatic connecting is off");
        return;
    }
    readLogin();
    showConnecting();
    connection_->startAttemptsNow();
}

void Courier::chooseLanguage() {
    state_->language = ChooseLanguage(context_->appFolder);
    context_->status.setLanguage(*state_->language);
    context_->status.setVersionLine(text(Str::VersionLine).arg(QStringLiteral(FTPCOURIER_VERSION)));
}

bool Courier::readAutoConnect() {
    StatusReport& status = context_->status;
    state_->autoConnect = context_->settings.autoConnect();
    if (state_->autoConnect == "Y") return true;
    // Nothing is attempted: say so, and which server a start with it on would use.
    status.setStateLine(text(Str::AutoConnectOff));
    status.setLink(LinkState::Off);
    status.setServerLine(connection_->serverLine());
    return false;
}

void Courier::readLogin() {
    const store::FtpAccount account = context_->settings.account();
    useServer(account.server, account.user, account.password);
}

bool Courier::startOver() {
    // What a new process would read; the process itself, its lock, the window, the queue
    // and the session (with a cut upload's partial file to resume) stay.
    chooseLanguage();
    context_->showQueue();
    if (!readAutoConnect()) {
        context_->activity.write("Started over; automatic connecting is off");
        return false;
    }
    readLogin();
    context_->status.setServerLine(connection_->serverLine());
    return true;
}

void Courier::showConnecting() {
    StatusReport& status = context_->status;
    status.showPanel(true);
    status.setStateLine(text(Str::Connecting));
    status.setLink(LinkState::Connecting);
    status.setServerLine(connection_->serverLine());
    status.setStatusLine(QString());
    status.showProgress(false);
}

void Courier::stop(int exitCode, const std::string& reason) {
    // The order can come twice: from the flag poll run inside a transfer that itself runs
    // inside an earlier shutdown's yield, or from a stop signal in the same moment.
    if (stopStarted_) return;
    RunState& state = *state_;
    if (!state.stopOrdered) {
        exitCode_ = exitCode;
        context_->activity.write("Stopping: " + reason);
    }
    // From here every network wait ends at once, the shutdown's own QUIT included.
    state.stopOrdered = true;
    if (state.networkWaits > 0) {
        // Closing the session under a wait would pull the socket from under it: the wait
        // ends first (the hook sees the order), the shutdown follows from the event loop.
        deferredStopTimer_.start();
        return;
    }
    stopStarted_ = true;
    deferredStopTimer_.stop();
    context_->status.requestClose();
    RunTrapped([this] { stopSteps(); }, [] { return "Unload"; });
    state_->stopped = true;
    context_->activity.write("Stopped (exit status " + std::to_string(exitCode_) + ")");
    // The core stays alive until the event loop has returned: a transfer interrupted by
    // this shutdown returns into it, fails on the closed session and the upload tick sees
    // stopped().
    QCoreApplication::exit(exitCode_);
}

void Courier::stopSteps() {
    context_->status.showTrayIcon(false);
    upload_->stopExtraSessions();
    if (context_->session) context_->session->CloseConnection();
    connection_->stop();
    upload_->disarm();
    flagPoll_->stop();
    billing_->stop();
    context_->queue.reset();
    // The held byte count goes out first, so "Date" is the last write.
    flushTimer_.stop();
    context_->settings.store().Flush();
    // A transfer interrupted by this shutdown ends as a failed one once the loop runs
    // again, but after "Date" nothing may be written: its file stops being "under
    // transfer" here, or the companion would show it so until the next run's upload.
    if (upload_->tickUnfinished()) context_->settings.setFileName("");
    // The session is closed: the companion must not believe in it until the next run.
    context_->settings.reportConnection(false);
    context_->settings.stampDate();
}

void Courier::onTransferProgress(int64_t currentBytes, int64_t totalBytes) {
    // After the shutdown nothing may follow its final "Date", and nothing is displayed.
    if (state_->stopped) return;
    RunTrapped(
        [&] {
            upload_->onTransferProgress(currentBytes, totalBytes);
            context_->yield();
        },
        [] { return "--mFTP_FileTransferProgress"; });
}

void Courier::setPaused(bool paused) {
    if (state_->stopped || state_->paused == paused) return;
    state_->paused = paused;
    StatusReport& status = context_->status;
    status.setPaused(paused);
    context_->activity.write(paused ? "Uploads paused" : "Uploads resumed");
    const QString sending = status.current().transfer.name;
    if (upload_->uploading() && !sending.isEmpty()) {
        // The file under way finishes first; the upload cycle shows the pause once it ended.
        status.setStateLine(paused ? text(Str::PausingAfter).arg(sending) : text(Str::Connected));
        return;
    }
    if (!connection_->connected()) {
        // The attempts' lines go on, and once connected the state shows the pause. With no
        // attempts, the state line shows the pause until it ends.
        if (!connection_->reconnecting() && status.current().link == LinkState::Off)
            status.setStateLine(text(paused ? Str::UploadsPaused : Str::AutoConnectOff));
        return;
    }
    context_->showConnectedIdle();
    if (!paused) upload_->arm();
}

void Courier::connectNow() {
    if (state_->ending() || connection_->connected()) return;
    // From the tray menu: a store that fails here is logged, never thrown into the loop.
    RunTrapped(
        [this] {
            const bool waiting = connection_->reconnecting();
            context_->activity.write(waiting ? "Retry now, as the operator asked"
                                             : "Connect now, as the operator asked");
            if (!waiting) {
                // Automatic connecting is off, or the attempts ended: as a start with it on.
                readLogin();
                showConnecting();
            }
            connection_->attemptNow();
        },
        [] { return "ConnectNow"; });
}

void Courier::flushHeldSettings() {
    RunTrapped([this] { context_->settings.store().Flush(); },
               [] { return "--mFTP_FileTransferProgress"; });
}

}  // namespace courier
