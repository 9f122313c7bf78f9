#pragma once
// The retry schedule of the pairs whose transfer failed. A pair waits after its Nth failure
// in a row min(5 s * 2^(N-2), 10 min); after the first it only moves behind the other work.
// It is given up at the server's third refusal of the file itself (5xx to STOR or the
// rename), or once it has failed for 24 hours. A pair given up after failures that were all
// transient (the connection, timeouts, 4xx) is tried once more when the next transfer
// succeeds, once per run. A restart forgets all of it: a pair is then tried at once, and its
// 24 hours start again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/Clock.h"
#include "store/QueueDb.h"

namespace courier {

// The wait before the next try of a pair after its FAILURES-th failure in a row.
std::chrono::seconds RetryDelay(int32_t failures);

class RetrySchedule {
  public:
    // What a failed transfer leads to.
    struct Verdict {
        int32_t attempts = 0;        // failed transfers of the pair, this one included
        bool giveUp = false;         // it goes to FtpFailed now
        bool transientOnly = false;  // none of them was a refusal of the file itself
    };

    // A failed transfer of PAIR at NOW; REFUSED: the server refused the file itself. Unless
    // the pair is given up, it is not due again before its retry delay has passed.
    Verdict failed(const store::QueueRow& pair, bool refused, clk::TimePoint now);
    // PAIR arrived: its failures are forgotten.
    void succeeded(const store::QueueRow& pair) { failures_.erase(pair); }
    // PAIR was given up; TRANSIENTONLY: after transient failures only, so it gets a second
    // chance at the next success unless it had one already.
    void gaveUp(const store::QueueRow& pair, bool transientOnly);
    // After a success: RETRY puts each pair waiting for its second chance back to work
    // (false: it was retried by hand already); those it took had their chance.
    void giveSecondChances(const std::function<bool(const store::QueueRow&)>& retry);

    // PAIR has failed since it last arrived.
    bool hasFailed(const store::QueueRow& pair) const { return failures_.count(pair) != 0; }
    // Failed transfers of PAIR so far (0: none since its last success).
    int32_t attemptsOf(const store::QueueRow& pair) const;
    // PAIR may be tried at NOW: it has not failed and no failed pair goes to the same remote
    // name (the later must replace the earlier on the server, not the other way round), or
    // its retry time has come. A clock set back does not hold a pair for as long as it went
    // back.
    bool due(const store::QueueRow& pair, clk::TimePoint now) const;
    // Forgets the failures of pairs in neither list: they left by other hands (an operator's
    // edit of the queue) and must not hold back pairs of the same name for good.
    void keepOnly(const std::vector<store::QueueRow>& requests,
                  const std::vector<store::QueueRow>& rows);
    // No pair has failed since it last arrived.
    bool empty() const { return failures_.empty(); }

  private:
    // The failed transfers of one pair, towards giving it up.
    struct PairFailures {
        int32_t attempts = 0;           // failed transfers of it
        int32_t refusals = 0;           // of them, the server's refusals of the file itself
        clk::TimePoint firstFailure{};  // when the first of them failed
        clk::TimePoint retryAt{};       // not tried again before this
    };

    std::map<store::QueueRow, PairFailures> failures_;
    std::vector<store::QueueRow> transientGiveUps_;  // waiting for their second chance
    std::set<store::QueueRow> secondChances_;        // had it already in this run
};

}  // namespace courier
