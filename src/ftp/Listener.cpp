#include "ftp/Listener.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "ftp/Deadline.h"

namespace net {

IoStatus Listener::listen(const Address& addr) {
    close();
    mFd = socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mFd < 0) return IoStatus::Error;
    if (bind(mFd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
        ::listen(mFd, 1) != 0) {
        close();
        return IoStatus::Error;
    }
    return IoStatus::Ok;
}

IoStatus Listener::accept(int timeoutMs, Socket& out) {
    const Deadline deadline(timeoutMs);
    for (;;) {
        pollfd p{mFd, POLLIN, 0};
        const int r = poll(&p, 1, deadline.msLeft());
        if (r == 0) return IoStatus::Timeout;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return IoStatus::Error;
        if ((p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) return IoStatus::Closed;
        break;
    }
    const int fd = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return IoStatus::Error;
    out.adopt(fd);
    return IoStatus::Ok;
}

bool Listener::localAddress(Address& out) const {
    out.length = sizeof out.storage;
    return getsockname(mFd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

void Listener::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

}  // namespace net
