#include "Address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace net {

std::string Address::host() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
                  sizeof buf);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf,
                  sizeof buf);
    }
    return buf;
}

uint16_t Address::port() const {
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

void Address::setPort(uint16_t port) {
    if (storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    }
}

namespace {

// One getaddrinfo call, shared by the caller and the thread that runs it, so that a
// caller who stops waiting leaves the thread a place to finish into.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = EAI_FAIL;
    addrinfo* list = nullptr;
    ~Lookup() {
        if (list) freeaddrinfo(list);
    }
};

IoStatus CopyAddresses(const addrinfo* list, std::vector<Address>& out) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    PreferIpv4(out);
    return out.empty() ? IoStatus::Unresolved : IoStatus::Ok;
}

}  // namespace

void PreferIpv4(std::vector<Address>& addresses) {
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const Address& a) { return a.storage.ss_family == AF_INET; });
}

IoStatus Resolve(std::string_view host, uint16_t port, int timeoutMs, std::vector<Address>& out,
                 const WaitHook& hook) {
    out.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string name(host);
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), service.c_str(), &hints, &list) == 0) {
        const IoStatus s = CopyAddresses(list, out);
        freeaddrinfo(list);
        return s;
    }
    // A name: the system resolver has no deadline we can set (its retries over several
    // name servers add up to minutes), so it runs on a thread of its own while we wait.
    hints.ai_flags = AI_NUMERICSERV;
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name, service, hints] {
            addrinfo* found = nullptr;
            const int result = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->result = result;
            lookup->list = found;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return IoStatus::Error;
    }
    const Deadline deadline(timeoutMs);
    std::unique_lock<std::mutex> lock(lookup->mutex);
    for (;;) {
        const int slice = hook ? std::min(deadline.msLeft(), kWaitSliceMs) : deadline.msLeft();
        if (lookup->done.wait_for(lock, std::chrono::milliseconds(slice),
                                  [&] { return lookup->finished; })) {
            break;
        }
        if (deadline.passed()) return IoStatus::Timeout;
        if (!hook) continue;
        // The host's events run without the lock: the lookup may finish meanwhile.
        lock.unlock();
        const bool cancel = hook();
        lock.lock();
        if (cancel) return IoStatus::Cancelled;
    }
    if (lookup->result != 0) return IoStatus::Unresolved;
    return CopyAddresses(lookup->list, out);
}

}  // namespace net
