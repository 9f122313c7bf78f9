#include "ftp/Socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace net {
namespace {

constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

using SteadyClock = std::chrono::steady_clock;

int MsLeft(SteadyClock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool ConnectionLost(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNABORTED;
}

}  // namespace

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
    return out.empty() ? IoStatus::Unresolved : IoStatus::Ok;
}

}  // namespace

IoStatus Resolve(std::string_view host, uint16_t port, int timeoutMs, std::vector<Address>& out) {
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
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return lookup->finished; })) {
        return IoStatus::Timeout;
    }
    if (lookup->result != 0) return IoStatus::Unresolved;
    return CopyAddresses(lookup->list, out);
}

Socket::Socket(Socket&& other) noexcept { *this = std::move(other); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        mFd = other.mFd;
        other.mFd = -1;
        mOut = std::move(other.mOut);
        mOutUsed = other.mOutUsed;
        other.mOutUsed = 0;
        mIn = std::move(other.mIn);
        mInPos = other.mInPos;
        other.mInPos = 0;
    }
    return *this;
}

IoStatus Socket::Connect(const Address& addr, int timeoutMs, Socket& out) {
    int fd = socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return IoStatus::Error;
    Socket s(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
        if (errno != EINPROGRESS) {
            return (errno == ECONNREFUSED || errno == ENETUNREACH || errno == EHOSTUNREACH)
                       ? IoStatus::Refused
                       : IoStatus::Error;
        }
        IoStatus w = s.Wait(POLLOUT, timeoutMs);
        if (w != IoStatus::Ok) return w == IoStatus::Closed ? IoStatus::Refused : w;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return IoStatus::Refused;
    }
    out = std::move(s);
    return IoStatus::Ok;
}

IoStatus Socket::Listen(const Address& addr, Socket& out) {
    int fd = socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return IoStatus::Error;
    Socket s(fd);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
        listen(fd, 1) != 0) {
        return IoStatus::Error;
    }
    out = std::move(s);
    return IoStatus::Ok;
}

IoStatus Socket::Accept(int timeoutMs, Socket& out) {
    IoStatus w = Wait(POLLIN, timeoutMs);
    if (w != IoStatus::Ok) return w;
    int fd = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return IoStatus::Error;
    out = Socket(fd);
    return IoStatus::Ok;
}

bool Socket::localAddress(Address& out) const {
    out.length = sizeof out.storage;
    return getsockname(mFd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

bool Socket::peerAddress(Address& out) const {
    out.length = sizeof out.storage;
    return getpeername(mFd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

IoStatus Socket::Wait(short events, int timeoutMs) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{mFd, events, 0};
        int r = poll(&p, 1, MsLeft(deadline));
        if (r > 0) {
            if (p.revents & (POLLERR | POLLNVAL)) {
                return (events & POLLIN) && (p.revents & POLLIN) ? IoStatus::Ok : IoStatus::Closed;
            }
            return IoStatus::Ok;  // POLLHUP with POLLIN still lets recv() see the end
        }
        if (r == 0) return IoStatus::Timeout;
        if (errno != EINTR) return IoStatus::Error;
    }
}

IoStatus Socket::SendAll(const void* data, size_t n, int timeoutMs) {
    if (mFd < 0) return IoStatus::Closed;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t sent = send(mFd, p, n, MSG_NOSIGNAL);
        if (sent > 0) {
            p += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IoStatus w = Wait(POLLOUT, timeoutMs);
            if (w != IoStatus::Ok) return w;
            continue;
        }
        return sent < 0 && ConnectionLost(errno) ? IoStatus::Closed : IoStatus::Error;
    }
    return IoStatus::Ok;
}

IoStatus Socket::Write(const void* data, size_t n, int timeoutMs) {
    if (mOut.empty()) mOut.resize(kWriteBuffer);
    const char* p = static_cast<const char*>(data);
    if (mOutUsed + n <= kWriteBuffer) {
        std::memcpy(mOut.data() + mOutUsed, p, n);
        mOutUsed += n;
        return mOutUsed == kWriteBuffer ? Flush(timeoutMs) : IoStatus::Ok;
    }
    // Fill the buffer, send it, then either buffer the rest or send a big rest directly.
    const size_t head = kWriteBuffer - mOutUsed;
    std::memcpy(mOut.data() + mOutUsed, p, head);
    mOutUsed = kWriteBuffer;
    IoStatus s = Flush(timeoutMs);
    if (s != IoStatus::Ok) return s;
    p += head;
    n -= head;
    if (n >= kWriteBuffer) return SendAll(p, n, timeoutMs);
    std::memcpy(mOut.data(), p, n);
    mOutUsed = n;
    return IoStatus::Ok;
}

IoStatus Socket::Flush(int timeoutMs) {
    if (mOutUsed == 0) return IoStatus::Ok;
    IoStatus s = SendAll(mOut.data(), mOutUsed, timeoutMs);
    mOutUsed = 0;
    return s;
}

IoStatus Socket::Drain(int timeoutMs) {
    if (mFd < 0) return IoStatus::Closed;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    int before = -1;
    for (;;) {
        int queued = 0;
        if (ioctl(mFd, SIOCOUTQ, &queued) != 0) return IoStatus::Error;
        if (queued == 0) return IoStatus::Ok;
        if (before < 0 || queued < before) {
            deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
            before = queued;
        }
        if (MsLeft(deadline) == 0) return IoStatus::Timeout;
        // The kernel tells nobody when the peer acknowledges: look again shortly. An
        // error on the connection (a reset) ends the wait at once.
        pollfd p{mFd, 0, 0};
        if (poll(&p, 1, std::min(5, MsLeft(deadline))) > 0 && (p.revents & (POLLERR | POLLHUP))) {
            return IoStatus::Closed;
        }
    }
}

IoStatus Socket::RecvSome(void* data, size_t n, int timeoutMs, size_t& got) {
    got = 0;
    if (n == 0) return IoStatus::Ok;
    if (mInPos < mIn.size()) {
        got = std::min(n, mIn.size() - mInPos);
        std::memcpy(data, mIn.data() + mInPos, got);
        mInPos += got;
        return IoStatus::Ok;
    }
    if (mFd < 0) return IoStatus::Closed;
    for (;;) {
        ssize_t r = recv(mFd, data, n, 0);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return IoStatus::Ok;
        }
        if (r == 0) return IoStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            IoStatus w = Wait(POLLIN, timeoutMs);
            if (w != IoStatus::Ok) return w;
            continue;
        }
        return ConnectionLost(errno) ? IoStatus::Closed : IoStatus::Error;
    }
}

IoStatus Socket::RecvLine(std::string& line, int timeoutMs, size_t maxLength) {
    line.clear();
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = mIn.find('\n', mInPos);
        if (nl != std::string::npos) {
            size_t end = (nl > mInPos && mIn[nl - 1] == '\r') ? nl - 1 : nl;
            line.assign(mIn, mInPos, end - mInPos);
            mInPos = nl + 1;
            if (mInPos == mIn.size()) {
                mIn.clear();
                mInPos = 0;
            }
            return IoStatus::Ok;
        }
        if (mIn.size() - mInPos > maxLength) return IoStatus::Error;
        if (mInPos > 0) {
            mIn.erase(0, mInPos);
            mInPos = 0;
        }
        char buf[kReadChunk];
        if (mFd < 0) return IoStatus::Closed;
        ssize_t r = recv(mFd, buf, sizeof buf, 0);
        if (r > 0) {
            mIn.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r == 0) return IoStatus::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return ConnectionLost(errno) ? IoStatus::Closed : IoStatus::Error;
        }
        IoStatus w = Wait(POLLIN, MsLeft(deadline));
        if (w != IoStatus::Ok) return w;
    }
}

bool Socket::Readable(int timeoutMs) {
    if (mInPos < mIn.size()) return true;
    if (mFd < 0) return false;
    return Wait(POLLIN, timeoutMs) == IoStatus::Ok;
}

void Socket::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mOutUsed = 0;
    mIn.clear();
    mInPos = 0;
}

void Socket::reset() {
    if (mFd >= 0) {
        linger l{1, 0};
        setsockopt(mFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
}

}  // namespace net
