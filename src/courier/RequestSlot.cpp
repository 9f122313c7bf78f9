#include "RequestSlot.h"

#include <chrono>

#include "RunContext.h"
#include "store/Text.h"

namespace courier {

namespace {

// A pair named without the request flag is taken once both keys held still this long:
// the companion writes its two keys one after the other.
constexpr auto kSettleTime = std::chrono::seconds(1);

}  // namespace

bool RequestSlot::look() {
    CompanionState::NamedSlot slot = context_.settings.namedSlot();
    const store::QueueRow pair{slot.localPath, slot.remoteName};
    const bool flagVouches = slot.requested && (!flagSeenWith_ || *flagSeenWith_ == pair);
    if (!slot.requested) flagSeenWith_.reset();
    store::QueueDb& queue = context_.openQueue();
    if (store::TrimSpaces(pair.localPath).empty() || store::TrimSpaces(pair.remoteName).empty()) {
        // Nothing named, or half a pair: nothing is taken, and a half pair is never sent
        // (nor given up) for that. The flag alone still asks the cycle to look now.
        unsettled_.reset();
        return slot.requested && context_.settings.takeUploadRequest(slot);
    }
    for (const store::QueueRow& taken : queue.requests()) {
        if (taken == pair) {
            // Taken already (the slot keeps it until it ended); a repeated request for it
            // is taken too.
            unsettled_.reset();
            if (slot.requested) context_.settings.takeUploadRequest(slot);
            return false;
        }
    }
    if (!flagVouches) {
        const clk::TimePoint now = clk::Now();
        // A clock set back starts the wait again rather than taking a half-written pair.
        if (!unsettled_ || unsettled_->pair != pair || now < unsettled_->since) {
            unsettled_ = Seen{pair, now};
            return false;
        }
        if (now - unsettled_->since < kSettleTime) return false;
    }
    queue.journalRequest(pair);
    unsettled_.reset();
    // Counted as waiting from the moment it is taken.
    context_.showQueue();
    // The companion may have named another pair since the read: then the flag stays up,
    // but it was raised for this one.
    if (slot.requested && !context_.settings.takeUploadRequest(slot)) flagSeenWith_ = pair;
    if (!slot.requested) flagSeenWith_.reset();
    return true;
}

void RequestSlot::finish(const store::QueueRow& pair) {
    context_.settings.releaseNamedPair(pair.localPath, pair.remoteName);
    context_.openQueue().removeRequest(pair);
}

}  // namespace courier
