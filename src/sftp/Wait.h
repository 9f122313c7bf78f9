#pragma once
// The one place where the SFTP library blocks on a descriptor: in slices, calling the host's
// wait hook between them, so that a stop order ends any wait at once.
#include "SshConnection.h"
#include "sftp/Result.h"
#include "sftp/Session.h"

namespace sftp {

inline constexpr int kWaitSliceMs = 50;

// Polls FD for EVENTS until it is ready (Success, REVENTS set), DEADLINE passes (Timeout)
// or HOOK asks to stop (Cancelled); ConnectionLost when poll fails.
Result PollDescriptor(int fd, short events, const Deadline& deadline, const WaitHook& hook,
                      short& revents);

}  // namespace sftp
