#include "SessionPool.h"

#include <algorithm>
#include <utility>

#include "RunContext.h"
#include "base/Clock.h"
#include "store/Text.h"

namespace courier {

namespace {

constexpr int kShowMs = 250;

}  // namespace

SessionPool::SessionPool(RunContext& context,
                         std::function<void(const PairPick&, const ExtraOutcome&)> settle,
                         std::function<void()> grew)
    : context_(context), settle_(std::move(settle)), grew_(std::move(grew)) {
    showTimer_.setInterval(kShowMs);
    QObject::connect(&showTimer_, &QTimer::timeout, &showTimer_, [this] { showTransfers(); });
}

SessionPool::~SessionPool() { stopAll(); }

std::set<std::string> SessionPool::underWay() const {
    std::set<std::string> names;
    for (const Worker& w : workers_) {
        if (w.busy) names.insert(store::TrimSpaces(w.pick.pair.remoteName));
    }
    return names;
}

int SessionPool::busy() const {
    return static_cast<int>(
        std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; }));
}

bool SessionPool::canTake(int wanted) const {
    if (stopped_ || busy() + 1 >= wanted) return false;
    if (busy() < static_cast<int>(workers_.size())) return true;
    if (refused_ && clk::SteadyNow() - refusedAt_ < kRefusedWait) return false;
    // One new session at a time: a server that takes no more refuses one, not a burst.
    const bool opening = std::any_of(workers_.begin(), workers_.end(),
                                     [](const Worker& w) { return w.busy && !w.loggedIn; });
    return !opening && static_cast<int>(workers_.size()) + 1 < wanted;
}

void SessionPool::hand(const PairPick& pick, ExtraJob job) {
    auto idle =
        std::find_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.busy; });
    if (idle == workers_.end()) {
        const int id = nextId_++;
        // Run on the worker's thread: posted to this thread's event loop.
        auto opened = [this, id] { mail_.post([this, id] { onOpened(id); }); };
        auto done = [this, id](const ExtraOutcome& outcome) {
            mail_.post([this, id, outcome] { onOutcome(id, outcome); });
        };
        workers_.push_back({id,
                            std::make_unique<ExtraSession>(std::move(opened), std::move(done)),
                            false,
                            false,
                            false,
                            {}});
        idle = workers_.end() - 1;
    }
    idle->busy = true;
    idle->pick = pick;
    idle->session->start(std::move(job));
    if (!showTimer_.isActive()) showTimer_.start();
}

void SessionPool::retireIdle(int keep) {
    // The last idle workers go: the earlier ones are handed pairs first.
    int extra = static_cast<int>(workers_.size()) - std::max(keep, 0);
    for (auto w = workers_.rbegin(); w != workers_.rend() && extra > 0; ++w) {
        if (w->busy) continue;
        w->retiring = true;
        --extra;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMs);
    for (Worker& w : workers_) {
        if (w.retiring) w.session->stop();
    }
    for (Worker& w : workers_) {
        if (w.retiring) w.session->finish(deadline);
    }
    std::erase_if(workers_, [](const Worker& w) { return w.retiring; });
}

void SessionPool::stopAll() {
    stopped_ = true;
    showTimer_.stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMs);
    for (Worker& w : workers_) w.session->stop();
    for (Worker& w : workers_) w.session->finish(deadline);
    workers_.clear();
}

void SessionPool::onOpened(int id) {
    const auto it = std::find_if(workers_.begin(), workers_.end(),
                                 [id](const Worker& w) { return w.id == id; });
    if (stopped_ || it == workers_.end()) return;
    it->loggedIn = true;
    grew_();
}

void SessionPool::onOutcome(int id, const ExtraOutcome& outcome) {
    const auto it = std::find_if(workers_.begin(), workers_.end(),
                                 [id](const Worker& w) { return w.id == id; });
    if (stopped_ || it == workers_.end() || !it->busy) return;
    const PairPick pick = it->pick;
    it->busy = false;
    if (outcome.opened) {
        it->loggedIn = true;
    } else {
        // The server took no more sessions (or this one could not open): as many as are
        // logged in now, until session one reconnects, and no new try within a minute.
        const int others =
            static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [id](const Worker& w) {
                return w.id != id && w.loggedIn;
            }));
        serverLimit_ = 1 + others;
        refused_ = true;
        refusedAt_ = clk::SteadyNow();
        it->session->finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMs));
        workers_.erase(it);
    }
    showTransfers();
    settle_(pick, outcome);
}

void SessionPool::showTransfers() {
    QStringList lines;
    for (const Worker& w : workers_) {
        if (!w.busy) continue;
        const int64_t total = w.session->totalBytes();
        lines << QString::fromStdString(store::TrimSpaces(w.pick.pair.remoteName)) +
                     QStringLiteral(": ") + SizeText(w.session->sentBytes()) +
                     QStringLiteral(" / ") + SizeText(total);
    }
    if (lines.isEmpty()) showTimer_.stop();
    context_.status.setExtraTransfers(lines);
}

}  // namespace courier
