#pragma once
// A listening TCP socket for one incoming connection: the server's data connection in
// active mode. Closed by the destructor.
#include "Socket.h"

namespace net {

class Listener {
  public:
    Listener() = default;
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on ADDR (port 0 picks one).
    IoStatus listen(const Address& addr);
    // Waits at most timeoutMs for one connection and hands it to OUT; HOOK is called
    // during the wait (ftp/Wait.h).
    IoStatus accept(int timeoutMs, Socket& out, const WaitHook& hook = {});
    bool localAddress(Address& out) const;
    void close();

  private:
    int fd_ = -1;
};

}  // namespace net
