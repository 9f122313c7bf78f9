#pragma once
// The one module that makes socket calls: name resolution, connect with a timeout,
// poll-bounded sends and receives, a coalescing write buffer, a line reader and a small
// listener for active-mode data connections. Nothing above it sees errno.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Outcome of a socket operation. Closed: the peer ended the stream or reset it.
enum class IoStatus { Ok, Timeout, Closed, Refused, Unresolved, Error };

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Numeric host text ("127.0.0.1", "::1") and the port.
    std::string host() const;
    uint16_t port() const;
    void setPort(uint16_t port);
    bool isIpv6() const { return storage.ss_family == AF_INET6; }
};

// Addresses of HOST (name or numeric) for TCP port PORT. A numeric address never waits;
// a name waits for the system resolver at most timeoutMs (Timeout after that, while the
// lookup finishes on its own thread and is then dropped).
IoStatus Resolve(std::string_view host, uint16_t port, int timeoutMs, std::vector<Address>& out);

// One TCP socket, owned: closed by the destructor. Move-only. Every blocking call takes a
// timeout in milliseconds that bounds each wait for progress.
class Socket {
  public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to ADDR; Refused when nothing listens or the host is unreachable.
    static IoStatus Connect(const Address& addr, int timeoutMs, Socket& out);
    // A listening socket on ADDR (port 0 picks one), for one incoming connection.
    static IoStatus Listen(const Address& addr, Socket& out);
    // Waits for one connection on a listening socket.
    IoStatus Accept(int timeoutMs, Socket& out);

    bool valid() const { return mFd >= 0; }
    bool localAddress(Address& out) const;
    bool peerAddress(Address& out) const;

    // Sends every byte (MSG_NOSIGNAL: a closed peer gives Closed, never SIGPIPE).
    IoStatus SendAll(const void* data, size_t n, int timeoutMs);
    // Buffered send: small writes are copied into a 64 KiB buffer, sent when it is full.
    IoStatus Write(const void* data, size_t n, int timeoutMs);
    // Sends what Write() holds.
    IoStatus Flush(int timeoutMs);
    // Waits until the peer has acknowledged every byte sent, so that what follows (the
    // server's verdict on an upload) is not waited for while data is still on its way.
    // Timeout only after timeoutMs without any progress.
    IoStatus Drain(int timeoutMs);

    // Receives 1..n bytes into DATA; Closed with got == 0 at the end of the stream.
    IoStatus RecvSome(void* data, size_t n, int timeoutMs, size_t& got);
    // Receives one line ending in LF (the CR/LF is removed) by the deadline given as
    // milliseconds from now. A line longer than maxLength is an Error.
    IoStatus RecvLine(std::string& line, int timeoutMs, size_t maxLength);
    // True when data (or the end of the stream) is waiting, within timeoutMs.
    bool Readable(int timeoutMs);

    // Ends the connection in order.
    void close();
    // Ends it with a reset (SO_LINGER 0): the peer sees the transfer aborted.
    void reset();

  private:
    explicit Socket(int fd) : mFd(fd) {}
    IoStatus Wait(short events, int timeoutMs);

    int mFd = -1;
    std::vector<char> mOut;  // coalescing write buffer
    size_t mOutUsed = 0;
    std::string mIn;  // received bytes not yet handed out
    size_t mInPos = 0;
};

}  // namespace net
