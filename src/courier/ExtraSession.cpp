#include "ExtraSession.h"

#include <chrono>
#include <utility>

#include "ftp/Client.h"

namespace courier {

namespace {

// How often an idle worker looks at its stop flag, besides being woken.
constexpr auto kIdleSlice = std::chrono::milliseconds(200);

// The one place an extra session uses its client: open the session and enter the folder
// where it is not open, then deliver the pair. A certificate this session would have to
// pin is refused: trust on first use belongs to session one.
ExtraOutcome DeliverOnExtraSession(ftp::Client& client, const ExtraJob& job,
                                   const std::function<void()>& opened) {
    ExtraOutcome outcome;
    if (!client.IsConnected()) {
        if (!ftp::OpenSession(client, job.config)) {
            outcome.error = client.GetLastErrorMessage();
            return outcome;
        }
        if (client.TlsOutcome().acceptance == ftp::TlsAcceptance::PinnedNow) {
            client.CloseConnection();
            outcome.error = "the certificate is not trusted yet";
            return outcome;
        }
        if (!client.EnterFolder(job.folder)) {
            outcome.error = client.GetLastErrorMessage();
            client.CloseConnection();
            return outcome;
        }
        opened();
    }
    outcome.opened = true;
    if (job.resume) {
        client.ExpectPartial(job.remoteName, job.resume->localSize, job.resume->localModifiedNs);
    }
    outcome.delivery = client.DeliverFile(job.localPath, job.remoteName);
    outcome.resumedAt = client.LastResumeOffset();
    if (outcome.delivery == ftp::DeliveryResult::Delivered) return outcome;
    outcome.error = client.GetLastErrorMessage();
    // After a failure of the session the next pair opens a fresh one.
    if (outcome.delivery == ftp::DeliveryResult::Transient ||
        outcome.delivery == ftp::DeliveryResult::Refused) {
        client.CloseConnection();
    }
    return outcome;
}

}  // namespace

ExtraSession::ExtraSession(std::function<void()> opened,
                           std::function<void(const ExtraOutcome&)> done)
    : shared_(std::make_shared<Shared>()) {
    shared_->opened = std::move(opened);
    shared_->done = std::move(done);
    thread_ = std::thread(Run, shared_);
}

ExtraSession::~ExtraSession() {
    finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(kJoinMs));
}

void ExtraSession::finish(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return;
    stop();
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ownerGone = true;
    const bool ended =
        shared_->ended.wait_until(lock, deadline, [this] { return shared_->finished; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();  // holds only its share of the state
    }
}

void ExtraSession::start(ExtraJob job) {
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->sent = 0;
        shared_->total = 0;
        shared_->job = std::move(job);
    }
    shared_->wake.notify_one();
}

void ExtraSession::stop() {
    shared_->stop = true;
    shared_->wake.notify_one();
}

void ExtraSession::Run(const std::shared_ptr<Shared>& shared) {
    ftp::Client client;
    client.SetModePassive();
    client.SetTransferBinary();  // call recordings: no line end may change
    Shared* const s = shared.get();
    client.SetWaitHook([s] { return s->stop.load(); });
    client.SetProgressHandler([s](int64_t& currentBytes, int64_t& totalBytes) {
        s->sent = currentBytes;
        s->total = totalBytes;
    });
    for (;;) {
        ExtraJob job;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            while (!s->job && !s->stop) s->wake.wait_for(lock, kIdleSlice);
            if (s->stop) break;
            job = std::move(*s->job);
            s->job.reset();
        }
        const auto began = std::chrono::steady_clock::now();
        ExtraOutcome outcome =
            DeliverOnExtraSession(client, job, [s] { s->report([s] { s->opened(); }); });
        outcome.bytes = s->total.load();
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Stopped meanwhile: the owner counts nothing of it (the pair stays queued).
        s->report([s, &outcome] { s->done(outcome); });
    }
    client.CloseConnection();  // its QUIT gives way to the stop flag
    {
        const std::lock_guard<std::mutex> lock(s->mutex);
        s->finished = true;
    }
    s->ended.notify_all();
}

}  // namespace courier
