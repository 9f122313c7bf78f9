#pragma once
// The one place where the FTP library blocks on a descriptor, and the hook through which
// the host keeps its own events running during such a wait and can end it early (a stop
// order must not wait for a server that never answers).
#include <functional>

#include "Deadline.h"
#include "IoStatus.h"

namespace net {

// Called while a wait of the library blocks, at least every kWaitSliceMs: the host may
// run its pending events there, and returns true to end the wait at once with
// IoStatus::Cancelled (and every later wait, as long as it keeps returning true). An empty
// hook lets waits run to their timeout. It runs on the thread that waits.
using WaitHook = std::function<bool()>;

inline constexpr int kWaitSliceMs = 50;

// Polls the descriptor FD for EVENTS until it is ready (Ok, with REVENTS set), DEADLINE
// passes (Timeout) or HOOK asks to stop (Cancelled); Error when poll fails. FD is read again
// after every call of HOOK: a stream that the host closed meanwhile (FD now negative) ends
// the wait with Closed.
IoStatus PollDescriptor(const int& fd, short events, const Deadline& deadline, const WaitHook& hook,
                        short& revents);

// Calls HOOK when a slice of a wait has passed without progress since SLICE began, then
// starts a new slice; true when HOOK asked to stop. For waits that poll briefly in a loop.
bool SliceElapsed(Deadline& slice, const WaitHook& hook);

}  // namespace net
