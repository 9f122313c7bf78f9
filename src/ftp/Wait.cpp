#include "Wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace net {

IoStatus PollDescriptor(const int& fd, short events, const Deadline& deadline, const WaitHook& hook,
                        short& revents) {
    revents = 0;
    for (;;) {
        if (fd < 0) return IoStatus::Closed;
        const int left = deadline.msLeft();
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, hook ? std::min(left, kWaitSliceMs) : left);
        if (r > 0) {
            revents = p.revents;
            return IoStatus::Ok;
        }
        if (r < 0 && errno != EINTR) return IoStatus::Error;
        if (r == 0 && deadline.passed()) return IoStatus::Timeout;
        if (r == 0 && hook && hook()) return IoStatus::Cancelled;
    }
}

bool SliceElapsed(Deadline& slice, const WaitHook& hook) {
    if (!hook || !slice.passed()) return false;
    slice = Deadline(kWaitSliceMs);
    return hook();
}

}  // namespace net
