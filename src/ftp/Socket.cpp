#include "Socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Deadline.h"

namespace net {
namespace {

bool ConnectionLost(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNABORTED;
}

}  // namespace

void Socket::adopt(int fd) {
    close();
    fd_ = fd;
}

IoStatus Socket::connect(const Address& addr, int timeoutMs) {
    close();
    const int fd = socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return IoStatus::Error;
    fd_ = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
        if (errno != EINPROGRESS) {
            const int err = errno;
            close();
            if (err == ECONNREFUSED) return IoStatus::Refused;
            if (err == ENETUNREACH || err == EHOSTUNREACH) return IoStatus::Unreachable;
            return IoStatus::Error;
        }
        IoStatus w = wait(POLLOUT, timeoutMs);
        int err = 0;
        socklen_t len = sizeof err;
        if (w == IoStatus::Ok) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (w != IoStatus::Ok || err != 0) {
            close();
            if (err == ENETUNREACH || err == EHOSTUNREACH) return IoStatus::Unreachable;
            if (w == IoStatus::Ok || w == IoStatus::Closed) return IoStatus::Refused;
            return w;
        }
    }
    return IoStatus::Ok;
}

bool Socket::localAddress(Address& out) const {
    out.length = sizeof out.storage;
    return getsockname(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

bool Socket::peerAddress(Address& out) const {
    out.length = sizeof out.storage;
    return getpeername(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

IoStatus Socket::wait(short events, int timeoutMs) {
    short revents = 0;
    const IoStatus s = PollDescriptor(fd_, events, Deadline(timeoutMs), waitHook(), revents);
    if (s != IoStatus::Ok) return s;
    if (revents & (POLLERR | POLLNVAL)) {
        return (events & POLLIN) && (revents & POLLIN) ? IoStatus::Ok : IoStatus::Closed;
    }
    return IoStatus::Ok;  // POLLHUP with POLLIN still lets recv() see the end
}

IoStatus Socket::sendAll(const void* data, size_t n, int timeoutMs) {
    if (fd_ < 0) return IoStatus::Closed;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
        if (sent > 0) {
            p += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IoStatus w = wait(POLLOUT, timeoutMs);
            if (w != IoStatus::Ok) return w;
            continue;
        }
        return sent < 0 && ConnectionLost(errno) ? IoStatus::Closed : IoStatus::Error;
    }
    return IoStatus::Ok;
}

IoStatus Socket::drain(int timeoutMs) {
    if (fd_ < 0) return IoStatus::Closed;
    auto deadline = Deadline(timeoutMs);
    Deadline slice(kWaitSliceMs);
    int before = -1;
    // Near a fast peer the acknowledgement is microseconds away: look again after 50 us,
    // then less and less often, at most every 5 ms.
    long stepUs = 50;
    for (;;) {
        if (SliceElapsed(slice, waitHook())) return IoStatus::Cancelled;
        if (fd_ < 0) return IoStatus::Closed;  // closed by the host during the hook
        int queued = 0;
        if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return IoStatus::Error;
        if (queued == 0) return IoStatus::Ok;
        if (before < 0 || queued < before) {
            deadline = Deadline(timeoutMs);
            before = queued;
        }
        if (deadline.msLeft() == 0) return IoStatus::Timeout;
        // The kernel tells nobody when the peer acknowledges: look again shortly. An
        // error on the connection (a reset) ends the wait at once.
        pollfd p{fd_, 0, 0};
        const timespec step{0, std::min(stepUs, 1000L * deadline.msLeft()) * 1000};
        if (ppoll(&p, 1, &step, nullptr) > 0 && (p.revents & (POLLERR | POLLHUP))) {
            return IoStatus::Closed;
        }
        stepUs = std::min(stepUs * 2, 5000L);
    }
}

IoStatus Socket::shutdownSending(int /*timeoutMs*/) {
    if (fd_ < 0) return IoStatus::Closed;
    if (::shutdown(fd_, SHUT_WR) == 0) return IoStatus::Ok;
    return ConnectionLost(errno) ? IoStatus::Closed : IoStatus::Error;
}

size_t Socket::transportUnacknowledged() const {
    int queued = 0;
    if (fd_ < 0 || ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
}

IoStatus Socket::receiveFromTransport(void* data, size_t n, int timeoutMs, size_t& got) {
    got = 0;
    if (fd_ < 0) return IoStatus::Closed;
    for (;;) {
        ssize_t r = recv(fd_, data, n, 0);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return IoStatus::Ok;
        }
        if (r == 0) return IoStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            IoStatus w = wait(POLLIN, timeoutMs);
            if (w != IoStatus::Ok) return w;
            continue;
        }
        return ConnectionLost(errno) ? IoStatus::Closed : IoStatus::Error;
    }
}

bool Socket::transportReadable(int timeoutMs) {
    return fd_ >= 0 && wait(POLLIN, timeoutMs) == IoStatus::Ok;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    discardBuffers();
}

void Socket::reset() {
    if (fd_ >= 0) {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
}

}  // namespace net
