#pragma once
// The network question of start-up: is the probe port free. (The server's name is looked
// up by the FTP client at every connect attempt.)
#include <cstdint>

namespace courier {

// Binds a UDP socket to PORT on all IPv4 addresses, without address reuse, and closes it
// again; nothing is sent. Throws std::runtime_error naming the port, with the system's
// description, when the port cannot be bound; when another program holds it, also which
// one as far as /proc shows it ("; held by process 812 (name)", or only its user). Never
// blocks; the search for the holder reads /proc once.
void ProbeUdpPort(uint16_t port);

}  // namespace courier
