#include "courier/Courier.h"

#include <QCoreApplication>
#include <algorithm>

#include "courier/Network.h"
#include "courier/Trap.h"
#include "store/Log.h"
#include "store/Text.h"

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
          context_, [this] { upload_.arm(); }, [this](int code) { stop(code); }),
      upload_(context_, connection_),
      billing_(context_),
      flagPoll_(context_, upload_, [this](int code) { stop(code); }) {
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

void Courier::start() {
    RunTrapped([this] { startSteps(); }, [] { return "Load"; });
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
    session.FileTransferProgress = [this](int32_t& currentBytes, int32_t& totalBytes) {
        onTransferProgress(currentBytes, totalBytes);
    };
    session.Yield = context_.yield;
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
    settings.reportRunning();
    // The diagnostic log writes below the application folder.
    SetLogAppFolder(context_.appFolder);
    state.uploadTotal = 0;
    ProbeUdpPort(kProbePort);
    state.languageBase = ChooseLanguageBase(context_.appFolder);
    status.setLanguage(state.languageBase);
    status.requestMinimize();
    status.setVersionLine(text(442).arg(QStringLiteral(FTPCOURIER_VERSION)));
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

    state.autoConnect = settings.autoConnect();
    if (state.autoConnect != "Y") {
        // Nothing is attempted: say so, and which server a start with it on would use.
        status.setStateLine(text(437));
        status.setLink(LinkState::Off);
        status.setServerLine(context_.serverLine());
        context_.activity.write("Started; automatic connecting is off");
        return;
    }
    state.connected = true;  // the first attempt sets the real value
    state.serverName = settings.server();
    state.serverAddress = ResolveHostAddress(state.serverName);
    state.user = settings.user();
    state.password = settings.password();
    showConnecting();
    connection_.startAttemptsNow();
}

void Courier::showConnecting() {
    StatusReport& status = context_.status;
    status.showPanel(true);
    status.setStateLine(text(430));
    status.setLink(LinkState::Connecting);
    status.setServerLine(context_.serverLine());
    status.setStatusLine(QString());
    status.showProgress(false);
}

void Courier::stop(int exitCode) {
    // The order can come twice: from the flag poll run inside a transfer that itself runs
    // inside an earlier shutdown's yield, or from the countdown in the same moment.
    if (stopStarted_) return;
    stopStarted_ = true;
    exitCode_ = exitCode;
    context_.status.requestClose();
    RunTrapped([this] { stopSteps(); }, [] { return "Unload"; });
    context_.state.stopped = true;
    // The core stays alive until the event loop has returned: a transfer interrupted by
    // this shutdown returns into it, fails on the closed session and the upload tick sees
    // stopped().
    QCoreApplication::exit(exitCode);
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
    context_.settings.stampDate();
}

void Courier::onTransferProgress(int32_t currentBytes, int32_t totalBytes) {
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
    if (!lastEvent && now - state.transferTextAt < kTextInterval) {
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
        context_.status.setStateLine(text(441));
    } else if (state.connected) {
        context_.status.setStateLine(text(427));
        upload_.arm();
    }
}

void Courier::flushHeldSettings() {
    RunTrapped([this] { context_.settings.store().Flush(); },
               [] { return "--mFTP_FileTransferProgress"; });
}
