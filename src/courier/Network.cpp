#include "Network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace courier {

namespace {

// The sockets bound to the local UDP PORT (IPv4 and IPv6) in this network namespace, by
// inode, and the user of the first one (-1 when there is none).
struct PortSockets {
    std::set<std::string> inodes;
    long uid = -1;
};

PortSockets SocketsOnUdpPort(uint16_t port) {
    PortSockets found;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos ||
                std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) {
                continue;
            }
            found.inodes.insert("socket:[" + inode + "]");
            if (found.uid < 0) found.uid = std::strtol(uid.c_str(), nullptr, 10);
        }
    }
    return found;
}

// "process PID (NAME)" of the first process with one of SOCKETS open; empty when none can
// be seen (another user's processes cannot be looked into).
std::string ProcessHolding(const std::set<std::string>& sockets) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {};
    std::string holder;
    while (holder.empty()) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (const dirent* fd = ::readdir(dir)) {
            char target[64];
            const ssize_t n = ::readlinkat(::dirfd(dir), fd->d_name, target, sizeof target);
            if (n <= 0 || !sockets.contains(std::string(target, static_cast<std::size_t>(n)))) {
                continue;
            }
            std::string name;
            std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
            holder = "process " + pid;
            holder += " (" + name + ")";
            break;
        }
        ::closedir(dir);
    }
    ::closedir(proc);
    return holder;
}

// Who holds UDP PORT, as far as can be known cheaply: "; held by process 812 (name)",
// "; held by a process of user 1000", or nothing.
std::string HolderOf(uint16_t port) {
    const PortSockets sockets = SocketsOnUdpPort(port);
    if (sockets.inodes.empty()) return {};
    const std::string process = ProcessHolding(sockets.inodes);
    if (!process.empty()) return "; held by " + process;
    return "; held by a process of user " + std::to_string(sockets.uid);
}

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
    if (rc != 0) {
        throw std::runtime_error("cannot bind UDP port " + std::to_string(port) + ": " +
                                 std::strerror(bindErrno) +
                                 (bindErrno == EADDRINUSE ? HolderOf(port) : std::string()));
    }
}

}  // namespace courier
