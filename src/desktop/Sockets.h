#pragma once
// Sockets start-up check and host-name resolution.
#include <string>

// Nothing to start on Linux: both return at once.
void SocketsInitialize();
void SocketsCleanup();

// First IPv4 address of NAME in dotted form, or "" when it does not resolve. Blocks for
// as long as the resolver takes. Trapped failures are logged under "--getip".
std::string GetHostAddress(const std::string& name);
