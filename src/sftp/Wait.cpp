#include "Wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace sftp {

Result PollDescriptor(int fd, short events, const Deadline& deadline, const WaitHook& hook,
                      short& revents) {
    revents = 0;
    for (;;) {
        if (fd < 0) return Result::Failure(ErrorKind::NoSession, "no connection");
        const int left = deadline.msLeft();
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, hook ? std::min(left, kWaitSliceMs) : left);
        if (r > 0) {
            revents = p.revents;
            return Result::Success();
        }
        if (r < 0 && errno != EINTR)
            return Result::Failure(ErrorKind::ConnectionLost, "poll failed");
        if (r == 0 && deadline.passed())
            return Result::Failure(ErrorKind::Timeout, "no answer in time");
        if (r == 0 && hook && hook()) return Result::Failure(ErrorKind::Cancelled, "cancelled");
    }
}

}  // namespace sftp
