#pragma once
// Which pair a free session sends next, and how many sessions the work calls for. The rule
// keeps the delivery order whatever the number of sessions: the taken requests before the
// queue, work that has not failed before failed work whose retry is due, and never a pair
// whose remote name is under way in another session (the later of two same-name pairs
// must replace the earlier on the server, so they never run at once and keep their order).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "store/QueueDb.h"

namespace courier {

class RetrySchedule;

// Where a pair is held.
enum class PairSource { Named, Queue };

struct PairPick {
    PairSource source = PairSource::Queue;
    store::QueueRow pair;
};

enum class PickResult {
    Picked,      // OUT holds the pair
    NoneDue,     // nothing may start now
    NeedAllRows  // ROWS held only the queue's head and the answer lies beyond it
};

// The next pair of REQUESTS (the taken requests, oldest first) and ROWS (the queue from its
// head; ALLROWS: the whole queue, else its head only) at NOW that SCHEDULE allows and whose
// remote name (spaces around it ignored) is not in UNDERWAY. Within the queue, fresh work is
// the first row not under way: a failed row moved behind the others, so when that one has
// failed every row behind it did too.
PickResult PickNextPair(const std::vector<store::QueueRow>& requests,
                        const std::vector<store::QueueRow>& rows, bool allRows,
                        const std::set<std::string>& underWay, const RetrySchedule& schedule,
                        clk::TimePoint now, PairPick& out);

// The sessions the work calls for: one while at most one pair WAITING, else as many as
// the pairs up to SETTING, and never more than the server took (SERVERLIMIT; 0: no limit
// seen). Always at least one: the idle program keeps its session.
int SessionsWanted(int setting, int64_t waiting, int serverLimit);

}  // namespace courier
