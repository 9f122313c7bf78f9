#pragma once
// The outcome of a network operation below the FTP protocol (streams, sockets, lookups).

namespace net {

// Closed: the peer ended the stream or reset it. Refused: nothing listens there.
// Unreachable: no route to the host or its network. Unresolved: the host name is unknown.
// Truncated: the stream ended without the end its protocol confirms (a TLS stream cut
// without the TLS close), so what came may be only a part. Cancelled: the host's wait
// hook ended the wait (ftp/Wait.h).
enum class IoStatus {
    Ok,
    Timeout,
    Closed,
    Refused,
    Unreachable,
    Unresolved,
    Truncated,
    Cancelled,
    Error
};

}  // namespace net
