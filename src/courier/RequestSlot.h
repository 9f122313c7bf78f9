#pragma once
// The companion's request slot ("oldDataRom", "nowDataRom", "Timer5"): it names one file
// at a time there. A pair is taken only once the companion has finished writing it (it
// wrote "Timer5" "True" after the pair, or both keys held still for a second), and it is
// journaled in the queue (NamedRequests) before the request flag is taken, so that from
// then on the journal holds it through any stop. The slot is emptied only after that pair
// ended, and only while it still holds it.
#include <optional>

#include "base/Clock.h"
#include "store/QueueDb.h"

namespace courier {

struct RunContext;

class RequestSlot {
  public:
    // CONTEXT is the run's, owned by Courier.
    explicit RequestSlot(RunContext& context) : context_(context) {}

    // Looks at the slot once: journals a finished pair that is not journaled yet and takes
    // the request flag. True when a request was taken (work for the upload cycle). Throws
    // StoreError.
    bool look();
    // True while the slot holds a pair that is not journaled yet (it may be taken at the
    // next look).
    bool pending() const { return unsettled_.has_value(); }
    // PAIR, a journaled request, ended (arrived or given up): the slot is emptied when it
    // still holds it, then it leaves the journal. Throws StoreError.
    void finish(const store::QueueRow& pair);

  private:
    RunContext& context_;
    // A pair seen in the slot without the request flag, and since when, on the run's clock.
    struct Seen {
        store::QueueRow pair;
        clk::TimePoint since;
    };
    std::optional<Seen> unsettled_;
    // The pair the request flag was seen with when it could not be taken (the companion
    // changed the slot in between): while the flag stays up, it does not vouch for
    // another pair, which must hold still instead.
    std::optional<store::QueueRow> flagSeenWith_;
};

}  // namespace courier
