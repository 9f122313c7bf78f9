#pragma once
// A TCP endpoint (IPv4 or IPv6) and the one host-name lookup of the program.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IoStatus.h"
#include "Wait.h"

namespace net {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Numeric host text ("127.0.0.1", "::1") and the port.
    std::string host() const;
    uint16_t port() const;
    void setPort(uint16_t port);
    bool isIpv6() const { return storage.ss_family == AF_INET6; }
};

// Addresses of HOST (name or numeric) for TCP port PORT, IPv4 before IPv6 and otherwise in
// the resolver's order (PreferIpv4), for the caller to try in turn. A numeric address never
// waits; a name waits for the system resolver at most timeoutMs (Timeout after that, while
// the lookup finishes on its own thread and is then dropped). HOOK is called during that
// wait and may end it (Cancelled). A name without any usable address is Unresolved.
IoStatus Resolve(std::string_view host, uint16_t port, int timeoutMs, std::vector<Address>& out,
                 const WaitHook& hook = {});

// Moves the IPv4 addresses of ADDRESSES before the IPv6 ones, each keeping its order: where
// a name has both, an unrouted IPv6 network costs no connect timeout before the IPv4 one.
void PreferIpv4(std::vector<Address>& addresses);

}  // namespace net
