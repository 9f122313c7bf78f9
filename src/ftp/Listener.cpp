#include "Listener.h"

#include <poll.h>
#include <unistd.h>

#include "Deadline.h"

namespace net {

IoStatus Listener::listen(const Address& addr) {
    close();
    fd_ = socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return IoStatus::Error;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
        ::listen(fd_, 1) != 0) {
        close();
        return IoStatus::Error;
    }
    return IoStatus::Ok;
}

IoStatus Listener::accept(int timeoutMs, Socket& out, const WaitHook& hook) {
    short revents = 0;
    const IoStatus s = PollDescriptor(fd_, POLLIN, Deadline(timeoutMs), hook, revents);
    if (s != IoStatus::Ok) return s;
    if ((revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN)) return IoStatus::Closed;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return IoStatus::Error;
    out.adopt(fd);
    return IoStatus::Ok;
}

bool Listener::localAddress(Address& out) const {
    out.length = sizeof out.storage;
    return getsockname(fd_, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace net
