#pragma once
// The outcome of a network operation below the FTP protocol (streams, sockets, lookups).

namespace net {

// Closed: the peer ended the stream or reset it. Refused: nothing listens there.
// Unreachable: no route to the host or its network. Unresolved: the host name is unknown.
enum class IoStatus { Ok, Timeout, Closed, Refused, Unreachable, Unresolved, Error };

}  // namespace net
