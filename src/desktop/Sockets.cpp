#include "desktop/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "store/Log.h"
#include "store/Text.h"

namespace {

// A resolver that never answers (a dead name server, a hung lookup module) must not
// freeze the window: the caller waits this long at most.
constexpr auto kResolveTimeout = std::chrono::seconds(10);

// Shared between the caller and the lookup thread; whichever leaves last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string address;
};

std::string FirstIPv4Address(const std::string& localName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(localName.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return {};
    }
    std::string dotted;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) dotted = text;
    freeaddrinfo(result);
    return dotted;
}

}  // namespace

// Nothing can fail here, so nothing is ever logged under its tag "SocketsInitialize".
void SocketsInitialize() {}

void SocketsCleanup() {}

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

std::string GetHostAddress(const std::string& name) {
    try {
        auto lookup = std::make_shared<Lookup>();
        std::thread([lookup, localName = ToLocaleText(name)] {
            std::string address = FirstIPv4Address(localName);
            std::lock_guard lock(lookup->mutex);
            lookup->address = std::move(address);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
        std::unique_lock lock(lookup->mutex);
        if (!lookup->done.wait_for(lock, kResolveTimeout, [&] { return lookup->finished; })) {
            return {};
        }
        return lookup->address;
    } catch (const std::exception& e) {
        WriteLog(e.what() + std::string("--getip"));
    } catch (...) {
        WriteLog("Unknown failure--getip");
    }
    return {};
}
