#include "courier/Courier.h"

#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>

#include "courier/Locale.h"
#include "courier/Network.h"
#include "courier/Trap.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/Text.h"
#include "store/Version.h"

namespace {

// Bound for a moment at start-up: it fails while another program holds the port.
constexpr uint16_t kProbePort = 1434;
constexpr const char* kQueueFile = "FTPmdb.Data";

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

Courier::Courier(SettingsStore& store, std::string appFolder, StatusView& view,
                 std::function<void()> yield)
    : context_(store, WithSlash(std::move(appFolder)), view, std::move(yield)),
      connection_(
          context_, [this] { upload_.arm(); }, [this] { return startOver(); }),
      upload_(context_, connection_),
      billing_(context_),
      flagPoll_(context_, upload_,
                [this](int code) { stop(code, "the companion's stop order (FTP_OK False)"); }) {
    context_.networkWait = [this] { return onNetworkWait(); };
    deferredStopTimer_.setSingleShot(true);
    deferredStopTimer_.setInterval(0);
    QObject::connect(&deferredStopTimer_, &QTimer::timeout, &deferredStopTimer_,
                     [this] { stop(exitCode_); });
    // The queue line follows the import (and whatever else filled the queue meanwhile).
    QObject::connect(&billing_.timer(), &QTimer::timeout, &billing_.timer(), [this] {
        RunTrapped([this] { context_.showQueue(); }, [] { return "TimerFile"; });
    });
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(1);
    QObject::connect(&flushTimer_, &QTimer::timeout, &flushTimer_, [this] { flushHeldSettings(); });
    store.SetHeldWriteNotifier([this] { flushTimer_.start(); });
}

Courier::~Courier() {
    context_.settings.store().SetHeldWriteNotifier({});
    if (context_.session) context_.session->CloseConnection();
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
    WriteLog(startFailure_ + "Load");
    context_.activity.write("Start-up failed: " + startFailure_, Priority::Failure);
    abandonStart();
    return false;
}

void Courier::abandonStart() {
    connection_.stop();
    upload_.disarm();
    flagPoll_.timer().stop();
    billing_.timer().stop();
    context_.status.showTrayIcon(false);
    if (context_.session) context_.session->CloseConnection();
    context_.queue.reset();
    context_.state.stopped = true;
    // The companion must not read a run that is not there. The store itself may be what
    // failed: the start-up's one log line says so already.
    try {
        context_.settings.reportConnection(false);
        context_.settings.store().WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning,
                                               keys::kFalse);
        context_.settings.store().Flush();
    } catch (const std::exception&) {
    }
}

bool Courier::onNetworkWait() {
    RunState& state = context_.state;
    if (state.stopOrdered || state.stopped) return true;
    // Counted so that the ticks which run in the yield start no second network operation.
    struct Count {
        int& n;
        explicit Count(int& counter) : n(counter) { ++n; }
        ~Count() { --n; }
    } count(state.networkWaits);
    if (context_.yield) context_.yield();
    return state.stopOrdered || state.stopped;
}

void Courier::openQueue() {
    context_.queue = std::make_unique<QueueDb>(context_.appFolder + kQueueFile);
}

void Courier::makeSession() {
    context_.session = std::make_unique<cFTP>();
    cFTP& session = *context_.session;
    session.SetModePassive();
    // The companion's files are call recordings: in ASCII mode a server may rewrite their
    // line ends and corrupt them.
    session.SetTransferBinary();
    session.FileTransferProgress = [this](int64_t& currentBytes, int64_t& totalBytes) {
        onTransferProgress(currentBytes, totalBytes);
    };
    session.Yield = context_.yield;
    session.SetWaitHook(context_.networkWait);
}

void Courier::useServer(const std::string& name, const std::string& user,
                        const std::string& password) {
    RunState& state = context_.state;
    state.serverName = name;
    state.user = user;
    state.password = password;
}

void Courier::startSteps() {
    RunState& state = context_.state;
    CompanionState& settings = context_.settings;
    StatusReport& status = context_.status;
    // The diagnostic log writes below the application folder; set first, so that a store
    // that cannot be written is logged too.
    SetLogAppFolder(context_.appFolder);
    // Before anything else, so that the companion writes its billing file where it is read.
    settings.store().WriteSetting(keys::kOwnApp, keys::kPathsSection, keys::kAppFolder,
                                  context_.appFolder);
    context_.activity.write("Started ftpcourier " FTPCOURIER_VERSION " (pid " +
                            std::to_string(::getpid()) + "); application folder " +
                            context_.appFolder);
    settings.reportRunning();
    state.uploadTotal = 0;
    ProbeUdpPort(kProbePort);
    chooseLanguage();
    status.requestMinimize();
    status.setLastTransfer(QString::fromStdString(settings.memo()));
    if (TrimSpaces(status.current().lastTransferLine.toStdString()).empty()) {
        state.uploadTotal = 0;
    } else {
        state.uploadTotal = LeadingNumber(settings.totalText());
    }
    openQueue();
    context_.showQueue();
    billing_.timer().start();
    settings.stampDate();
    status.showTrayIcon(true);
    flagPoll_.start();
    makeSession();

    if (!readAutoConnect()) {
        context_.activity.write("Started; automatic connecting is off");
        return;
    }
    state.connected = true;  // the first attempt sets the real value
    readLogin();
    showConnecting();
    connection_.startAttemptsNow();
}

void Courier::chooseLanguage() {
    RunState& state = context_.state;
    state.language = ChooseLanguage(context_.appFolder);
    context_.status.setLanguage(*state.language);
    context_.status.setVersionLine(text(Str::VersionLine).arg(QStringLiteral(FTPCOURIER_VERSION)));
}

bool Courier::readAutoConnect() {
    RunState& state = context_.state;
    StatusReport& status = context_.status;
    state.autoConnect = context_.settings.autoConnect();
    if (state.autoConnect == "Y") return true;
    // Nothing is attempted: say so, and which server a start with it on would use.
    status.setStateLine(text(Str::AutoConnectOff));
    status.setLink(LinkState::Off);
    status.setServerLine(context_.serverLine());
    return false;
}

void Courier::readLogin() {
    CompanionState& settings = context_.settings;
    useServer(settings.server(), settings.user(), settings.password());
}

bool Courier::startOver() {
    // What a new process would read; the process itself, its lock, the window, the queue
    // and the session (with a cut upload's partial file to resume) stay.
    chooseLanguage();
    context_.showQueue();
    if (!readAutoConnect()) {
        context_.activity.write("Started over; automatic connecting is off");
        return false;
    }
    readLogin();
    context_.status.setServerLine(context_.serverLine());
    return true;
}

void Courier::showConnecting() {
    StatusReport& status = context_.status;
    status.showPanel(true);
    status.setStateLine(text(Str::Connecting));
    status.setLink(LinkState::Connecting);
    status.setServerLine(context_.serverLine());
    status.setStatusLine(QString());
    status.showProgress(false);
}

void Courier::stop(int exitCode, const std::string& reason) {
    // The order can come twice: from the flag poll run inside a transfer that itself runs
    // inside an earlier shutdown's yield, or from a stop signal in the same moment.
    if (stopStarted_) return;
    RunState& state = context_.state;
    if (!state.stopOrdered) {
        exitCode_ = exitCode;
        context_.activity.write("Stopping: " + reason);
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
    context_.status.requestClose();
    RunTrapped([this] { stopSteps(); }, [] { return "Unload"; });
    context_.state.stopped = true;
    context_.activity.write("Stopped (exit status " + std::to_string(exitCode_) + ")");
    // The core stays alive until the event loop has returned: a transfer interrupted by
    // this shutdown returns into it, fails on the closed session and the upload tick sees
    // stopped().
    QCoreApplication::exit(exitCode_);
}

void Courier::stopSteps() {
    context_.status.showTrayIcon(false);
    if (context_.session) context_.session->CloseConnection();
    connection_.attemptTimer().stop();
    upload_.disarm();
    flagPoll_.stop();
    billing_.timer().stop();
    context_.queue.reset();
    // The held byte count goes out first, so "Date" is the last write.
    flushTimer_.stop();
    context_.settings.store().Flush();
    // A transfer interrupted by this shutdown ends as a failed one once the loop runs
    // again, but after "Date" nothing may be written: its file stops being "under
    // transfer" here, or the companion would show it so until the next run's upload.
    if (context_.state.uploading) context_.settings.setFileName("");
    // The session is closed: the companion must not believe in it until the next run.
    context_.settings.reportConnection(false);
    context_.settings.stampDate();
}

void Courier::onTransferProgress(int64_t currentBytes, int64_t totalBytes) {
    // After the shutdown nothing may follow its final "Date", and nothing is displayed.
    if (context_.state.stopped) return;
    RunTrapped(
        [&] {
            StatusReport& status = context_.status;
            status.setProgressRange(0, static_cast<float>(totalBytes));
            if (totalBytes >= currentBytes) {
                // The display follows what the server has acknowledged; the companion's
                // count stays the bytes handed over.
                const int64_t unacknowledged =
                    context_.session ? context_.session->UnacknowledgedBytes() : 0;
                const int64_t confirmed =
                    currentBytes - std::clamp<int64_t>(unacknowledged, 0, currentBytes);
                status.setProgress(static_cast<float>(confirmed));
                context_.settings.setCurrentBytes(currentBytes);
                showTransfer(currentBytes == totalBytes, confirmed, totalBytes);
            }
            context_.yield();
        },
        [] { return "--mFTP_FileTransferProgress"; });
}

void Courier::showTransfer(bool lastEvent, int64_t confirmedBytes, int64_t totalBytes) {
    // Four times a second and at the end: a label set for every chunk would cost more than
    // the chunk itself.
    constexpr auto kTextInterval = std::chrono::milliseconds(250);
    // Per chunk only the counts; the clock is read every 16th chunk (it costs more than
    // the chunk's copy).
    constexpr int kChunksPerClockRead = 16;
    RunState& state = context_.state;
    if (!lastEvent && state.transferChunksToClock-- > 0) {
        context_.status.setTransferBytes(confirmedBytes, totalBytes);
        return;
    }
    state.transferChunksToClock = kChunksPerClockRead - 1;
    const auto now = std::chrono::steady_clock::now();
    if (!lastEvent && state.transferTextAt && now - *state.transferTextAt < kTextInterval) {
        context_.status.setTransferBytes(confirmedBytes, totalBytes);
        return;
    }
    TransferProgress transfer = context_.status.current().transfer;
    transfer.sentBytes = confirmedBytes;
    transfer.totalBytes = totalBytes;
    state.transferTextAt = now;
    const double seconds = std::chrono::duration<double>(now - state.transferStarted).count();
    if (seconds > 0) transfer.bytesPerSecond = static_cast<double>(confirmedBytes) / seconds;
    context_.status.setTransfer(transfer);
    context_.status.setStatusLine(context_.transferLine(transfer));
}

void Courier::setPaused(bool paused) {
    RunState& state = context_.state;
    if (state.stopped || state.paused == paused) return;
    state.paused = paused;
    context_.status.setPaused(paused);
    context_.activity.write(paused ? "Uploads paused" : "Uploads resumed");
    if (paused) {
        context_.status.setStateLine(text(Str::UploadsPaused));
    } else if (state.connected) {
        context_.status.setStateLine(text(Str::Connected));
        upload_.arm();
    }
}

void Courier::flushHeldSettings() {
    RunTrapped([this] { context_.settings.store().Flush(); },
               [] { return "--mFTP_FileTransferProgress"; });
}
