#include "courier/PairOrder.h"

#include <algorithm>

#include "courier/RetrySchedule.h"
#include "store/Text.h"

PickResult PickNextPair(const std::vector<QueueRow>& requests, const std::vector<QueueRow>& rows,
                        bool allRows, const std::set<std::string>& underWay,
                        const RetrySchedule& schedule, clk::TimePoint now, PairPick& out) {
    const auto free = [&](const QueueRow& p) {
        return underWay.count(TrimSpaces(p.remoteName)) == 0;
    };
    const auto due = [&](const QueueRow& p) { return free(p) && schedule.due(p, now); };
    const auto fresh = [&](const QueueRow& p) { return due(p) && !schedule.hasFailed(p); };
    const auto pick = [&](PairSource from, const QueueRow& p) {
        out = {from, p};
        return PickResult::Picked;
    };
    for (const QueueRow& request : requests) {
        if (fresh(request)) return pick(PairSource::Named, request);
    }
    const auto firstFree = std::find_if(rows.begin(), rows.end(), free);
    if (firstFree == rows.end() && !rows.empty() && !allRows) return PickResult::NeedAllRows;
    if (firstFree != rows.end() && fresh(*firstFree)) return pick(PairSource::Queue, *firstFree);
    for (const QueueRow& request : requests) {
        if (due(request)) return pick(PairSource::Named, request);
    }
    for (const QueueRow& row : rows) {
        if (due(row)) return pick(PairSource::Queue, row);
    }
    return rows.empty() || allRows ? PickResult::NoneDue : PickResult::NeedAllRows;
}

int SessionsWanted(int setting, int64_t waiting, int serverLimit) {
    int wanted = waiting > 1 ? static_cast<int>(std::min<int64_t>(setting, waiting)) : 1;
    if (serverLimit > 0) wanted = std::min(wanted, serverLimit);
    return std::max(wanted, 1);
}
