#pragma once
// The plain TCP stream: the one module (with Listener) that makes socket calls, so that
// nothing above it sees errno. Connect with a timeout, poll-bounded sends and receives,
// and the kernel's send queue for drain().
#include <memory>

#include "Stream.h"

namespace net {

class Socket final : public Stream {
  public:
    Socket() = default;
    ~Socket() override { close(); }

    // Connects to ADDR; Refused when nothing listens or the host is unreachable. A socket
    // already open is closed first.
    IoStatus connect(const Address& addr, int timeoutMs);

    // Sends every byte (MSG_NOSIGNAL: a closed peer gives Closed, never SIGPIPE).
    IoStatus sendAll(const void* data, size_t n, int timeoutMs) override;
    // Polls the kernel's send queue until the peer has acknowledged it all.
    IoStatus drain(int timeoutMs) override;
    bool isOpen() const override { return fd_ >= 0; }
    bool localAddress(Address& out) const override;
    bool peerAddress(Address& out) const override;
    void close() override;
    // SO_LINGER 0, then close.
    void reset() override;

  protected:
    IoStatus receiveFromTransport(void* data, size_t n, int timeoutMs, size_t& got) override;
    bool transportHasBuffered() const override { return false; }
    // shutdown(SHUT_WR): the FIN follows the queued data.
    IoStatus shutdownSending(int timeoutMs) override;
    // The kernel's send queue (SIOCOUTQ): sent or unsent, not yet acknowledged.
    size_t transportUnacknowledged() const override;
    bool transportReadable(int timeoutMs) override;

  private:
    friend class Listener;   // hands over accepted descriptors
    friend class TlsStream;  // runs TLS over the descriptor and its waits
    void adopt(int fd);
    IoStatus wait(short events, int timeoutMs);

    int fd_ = -1;
};

}  // namespace net
