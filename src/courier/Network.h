#pragma once
// The two network questions of start-up: is the probe port free, and what is the
// server's address.
#include <cstdint>
#include <string>

#include "ftp/Wait.h"

// Binds a UDP socket to PORT on all IPv4 addresses, without address reuse, and closes it
// again; nothing is sent. Throws std::runtime_error with the system's description when the
// port cannot be bound (for example, another program holds it). Never blocks.
void ProbeUdpPort(uint16_t port);

// First IPv4 address of NAME in dotted form, or "" when it does not resolve or the
// resolver gives no answer within 10 s. Blocks the caller for at most that long, calling
// HOOK meanwhile (ftp/Wait.h: it may run events and end the wait, which then gives "").
// Trapped failures are logged under "--getip".
std::string ResolveHostAddress(const std::string& name, const net::WaitHook& hook = {});
