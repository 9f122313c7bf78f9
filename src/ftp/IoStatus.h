#pragma once
// The outcome of a network operation below the FTP protocol (streams, sockets, lookups).

namespace net {

// Closed: the peer ended the stream or reset it. Refused: nothing listens there or the
// host is unreachable. Unresolved: the host name is unknown. Cancelled: the host's wait
// hook ended the wait (ftp/Wait.h).
enum class IoStatus { Ok, Timeout, Closed, Refused, Unresolved, Cancelled, Error };

}  // namespace net
