#pragma once
// Sockets start-up check, the start-up UDP port probe and host-name resolution.
#include <cstdint>
#include <string>

// The sockets library needs no start-up or clean-up on Linux: both return at once.
// (SocketsInitialize would log a trapped failure under "SocketsInitialize".)
void SocketsInitialize();
void SocketsCleanup();

// Binds a UDP socket to PORT on all IPv4 addresses, without address reuse, and closes it
// again; nothing is sent. Throws std::runtime_error with the system's description when the
// port cannot be bound (for example, another program holds it). Never blocks.
void ProbeUdpPort(uint16_t port);

// First IPv4 address of NAME in dotted form, or "" when it does not resolve or the
// resolver gives no answer within 10 s. Blocks the caller for at most that long.
// Trapped failures are logged under "--getip".
std::string GetHostAddress(const std::string& name);
