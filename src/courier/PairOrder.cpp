#include "PairOrder.h"

#include <algorithm>

#include "RetrySchedule.h"
#include "store/Text.h"

namespace courier {

PickResult PickNextPair(const std::vector<store::QueueRow>& requests,
                        const std::vector<store::QueueRow>& rows, bool allRows,
                        const std::set<std::string>& underWay, const RetrySchedule& schedule,
                        clk::TimePoint now, PairPick& out) {
    const auto free = [&](const store::QueueRow& p) {
        return underWay.count(store::TrimSpaces(p.remoteName)) == 0;
    };
    const auto due = [&](const store::QueueRow& p) { return free(p) && schedule.due(p, now); };
    const auto fresh = [&](const store::QueueRow& p) { return due(p) && !schedule.hasFailed(p); };
    const auto pick = [&](PairSource from, const store::QueueRow& p) {
        out = {from, p};
        return PickResult::Picked;
    };
    for (const store::QueueRow& request : requests) {
        if (fresh(request)) return pick(PairSource::Named, request);
    }
    const auto firstFree = std::find_if(rows.begin(), rows.end(), free);
    if (firstFree == rows.end() && !rows.empty() && !allRows) return PickResult::NeedAllRows;
    if (firstFree != rows.end() && fresh(*firstFree)) return pick(PairSource::Queue, *firstFree);
    for (const store::QueueRow& request : requests) {
        if (due(request)) return pick(PairSource::Named, request);
    }
    for (const store::QueueRow& row : rows) {
        if (due(row)) return pick(PairSource::Queue, row);
    }
    return rows.empty() || allRows ? PickResult::NoneDue : PickResult::NeedAllRows;
}

int SessionsWanted(int setting, int64_t waiting, int serverLimit) {
    int wanted = waiting > 1 ? static_cast<int>(std::min<int64_t>(setting, waiting)) : 1;
    if (serverLimit > 0) wanted = std::min(wanted, serverLimit);
    return std::max(wanted, 1);
}

}  // namespace courier
