#include "RetrySchedule.h"

#include <algorithm>

#include "store/Text.h"

namespace courier {

namespace {

// A refusal of the file itself is final at the third; any other failure says nothing about
// the file, so only time gives it up: a server can be full or broken for hours and recover
// by itself.
constexpr int32_t kRefusalsBeforeGivingUp = 3;
constexpr auto kFailingBeforeGivingUp = std::chrono::hours(24);
constexpr auto kFirstRetryDelay = std::chrono::seconds(5);
constexpr auto kLongestRetryDelay = std::chrono::minutes(10);

}  // namespace

std::chrono::seconds RetryDelay(int32_t failures) {
    if (failures <= 1) return std::chrono::seconds(0);
    std::chrono::seconds delay = kFirstRetryDelay;
    for (int32_t n = 2; n < failures && delay < kLongestRetryDelay; ++n) delay *= 2;
    return std::min<std::chrono::seconds>(delay, kLongestRetryDelay);
}

RetrySchedule::Verdict RetrySchedule::failed(const store::QueueRow& pair, bool refused,
                                             clk::TimePoint now) {
    PairFailures& failures = failures_[pair];
    if (failures.attempts == 0 || now < failures.firstFailure) failures.firstFailure = now;
    ++failures.attempts;
    if (refused) ++failures.refusals;
    const bool giveUp = failures.refusals >= kRefusalsBeforeGivingUp ||
                        now - failures.firstFailure >= kFailingBeforeGivingUp;
    if (!giveUp) failures.retryAt = now + RetryDelay(failures.attempts);
    return {failures.attempts, giveUp, failures.refusals == 0};
}

void RetrySchedule::gaveUp(const store::QueueRow& pair, bool transientOnly) {
    failures_.erase(pair);
    if (transientOnly && secondChances_.count(pair) == 0) transientGiveUps_.push_back(pair);
}

void RetrySchedule::giveSecondChances(const std::function<bool(const store::QueueRow&)>& retry) {
    for (const store::QueueRow& pair : transientGiveUps_) {
        if (retry(pair)) secondChances_.insert(pair);
    }
    transientGiveUps_.clear();
}

int32_t RetrySchedule::attemptsOf(const store::QueueRow& pair) const {
    const auto it = failures_.find(pair);
    return it == failures_.end() ? 0 : it->second.attempts;
}

bool RetrySchedule::due(const store::QueueRow& pair, clk::TimePoint now) const {
    const auto it = failures_.find(pair);
    if (it == failures_.end()) {
        const std::string name = store::TrimSpaces(pair.remoteName);
        return std::none_of(failures_.begin(), failures_.end(), [&](const auto& entry) {
            return store::TrimSpaces(entry.first.remoteName) == name;
        });
    }
    return now >= it->second.retryAt || now < it->second.firstFailure;
}

void RetrySchedule::keepOnly(const std::vector<store::QueueRow>& requests,
                             const std::vector<store::QueueRow>& rows) {
    std::erase_if(failures_, [&](const auto& entry) {
        return std::find(requests.begin(), requests.end(), entry.first) == requests.end() &&
               std::find(rows.begin(), rows.end(), entry.first) == rows.end();
    });
}

}  // namespace courier
