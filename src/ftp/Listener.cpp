#include "ftp/Listener.h"

#include <poll.h>
#include <unistd.h>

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

IoStatus Listener::accept(int timeoutMs, Socket& out, const WaitHook& hook) {
    short revents = 0;
    const IoStatus s = PollDescriptor(mFd, POLLIN, Deadline(timeoutMs), hook, revents);
    if (s != IoStatus::Ok) return s;
    if ((revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN)) return IoStatus::Closed;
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
