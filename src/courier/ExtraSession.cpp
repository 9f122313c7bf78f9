#include "ExtraSession.h"

#include <chrono>
#include <utility>

#include "store/Keys.h"

namespace courier {

namespace {

// How often an idle worker looks at its stop flag, besides being woken.
constexpr auto kIdleSlice = std::chrono::milliseconds(200);

// A login that would pin a certificate or a host key: trust on first use belongs to
// session one.
bool WouldPin(const transfer::Session& session) {
    for (const transfer::TrustChange& change : session.Learnt()) {
        if (change.key == std::string_view(keys::kTlsPin) ||
            change.key == std::string_view(keys::kHostKeyPin)) {
            return true;
        }
    }
    return false;
}

// The one place an extra session uses its session: open it and enter the folder where it
// is not open, then deliver the pair.
ExtraOutcome DeliverOnExtraSession(transfer::Session& session, const ExtraJob& job,
                                   const std::function<void()>& opened) {
    ExtraOutcome outcome;
    if (!session.IsConnected()) {
        if (!session.OpenConnection(job.config)) {
            outcome.error = session.GetLastErrorMessage();
            return outcome;
        }
        if (WouldPin(session)) {
            session.CloseConnection();
            outcome.error = "the certificate is not trusted yet";
            return outcome;
        }
        if (!session.EnterFolder(job.folder)) {
            outcome.error = session.GetLastErrorMessage();
            session.CloseConnection();
            return outcome;
        }
        opened();
    }
    outcome.opened = true;
    if (job.resume) {
        session.ExpectPartial(job.remoteName, job.resume->localSize, job.resume->localModifiedNs);
    }
    outcome.delivery = session.DeliverFile(job.localPath, job.remoteName);
    outcome.resumedAt = session.LastResumeOffset();
    if (outcome.delivery == transfer::Delivery::Delivered) return outcome;
    outcome.error = session.GetLastErrorMessage();
    // After a failure of the session the next pair opens a fresh one.
    if (outcome.delivery == transfer::Delivery::Transient ||
        outcome.delivery == transfer::Delivery::Refused) {
        session.CloseConnection();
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
    Shared* const s = shared.get();
    // Made for the first job, and again for a job of the other protocol; passive and binary
    // over FTP, as session one's (call recordings: no line end may change).
    std::unique_ptr<transfer::Session> session;
    store::Protocol protocol = store::Protocol::Ftp;
    const auto sessionFor = [&](store::Protocol wanted) -> transfer::Session& {
        if (session && protocol == wanted) return *session;
        if (session) session->CloseConnection();
        session = transfer::MakeSession(wanted);
        protocol = wanted;
        session->SetWaitHook([s] { return s->stop.load(); });
        session->SetProgressHandler([s](int64_t& currentBytes, int64_t& totalBytes) {
            s->sent = currentBytes;
            s->total = totalBytes;
        });
        return *session;
    };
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
        ExtraOutcome outcome = DeliverOnExtraSession(sessionFor(job.protocol), job,
                                                     [s] { s->report([s] { s->opened(); }); });
        outcome.bytes = s->total.load();
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Stopped meanwhile: the owner counts nothing of it (the pair stays queued).
        s->report([s, &outcome] { s->done(outcome); });
    }
    if (session) session->CloseConnection();  // its QUIT gives way to the stop flag
    {
        const std::lock_guard<std::mutex> lock(s->mutex);
        s->finished = true;
    }
    s->ended.notify_all();
}

}  // namespace courier
