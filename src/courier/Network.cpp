#include "courier/Network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "courier/Trap.h"
#include "ftp/Socket.h"
#include "store/Text.h"

namespace {

// A resolver that never answers (a dead name server, a hung lookup module) must not
// freeze the window: the caller waits this long at most.
constexpr int kResolveTimeoutMs = 10000;

}  // namespace

void ProbeUdpPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErrno = errno;
    close(fd);
    if (rc != 0) throw std::runtime_error(std::strerror(bindErrno));
}

std::string ResolveHostAddress(const std::string& name, const net::WaitHook& hook) {
    std::string dotted;
    RunTrapped(
        [&] {
            // An empty name would ask the resolver for the local host.
            if (name.empty()) return;
            std::vector<net::Address> found;
            if (net::Resolve(ToLocaleText(name), 0, kResolveTimeoutMs, found, hook) !=
                net::IoStatus::Ok) {
                return;
            }
            for (const net::Address& address : found) {
                if (address.storage.ss_family == AF_INET) {
                    dotted = address.host();
                    return;
                }
            }
        },
        [] { return "--getip"; });
    return dotted;
}
