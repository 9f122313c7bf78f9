#pragma once
// The TLS stream (OpenSSL 3) over a plain TCP socket: the client side of explicit
// (AUTH TLS) and implicit FTPS, for the control connection and the data connections.
// TLS 1.2 or later with the system's default ciphers; SNI and the host name or IP
// address check against the name the caller connected to; the data connections resume
// the control connection's session. The handshake does not fail on a certificate that
// does not verify: it records why (peer().verdict), so that the caller can still accept
// it by its fingerprint; nothing is sent before the caller has decided.
//
// Every blocking call is bounded by its timeout (see Stream.h). One thread.
#include <memory>
#include <string>

#include "Socket.h"

struct ssl_ctx_st;
struct ssl_st;
namespace net::openssl {
struct Functions;
}

namespace net {

// The trust and protocol settings shared by a control connection and its data
// connections. Owned through shared_ptr by every stream that uses it.
class TlsContext {
  public:
    // A client context trusting the certificates in CAFILE (PEM), or the system's store
    // when CAFILE is empty; the first one loads OpenSSL. nullptr when it cannot be built
    // (or OpenSSL cannot be loaded); ERROR then says why.
    static std::shared_ptr<TlsContext> Create(const std::string& caFile, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

  private:
    friend class TlsStream;
    TlsContext(const openssl::Functions& openSsl, ssl_ctx_st* ctx) : openSsl_(openSsl), ctx_(ctx) {}
    const openssl::Functions& openSsl_;  // loaded for the process's lifetime
    ssl_ctx_st* ctx_;
};

// What the certificate check of a handshake found.
enum class TlsVerdict { Verified, Expired, UnknownIssuer, NameMismatch, OtherFailure };

// The negotiated connection and the server's certificate, as read after the handshake.
struct TlsPeer {
    std::string version;                // "TLSv1.3"
    std::string cipher;                 // "TLS_AES_256_GCM_SHA384"
    std::string subject, issuer;        // one line each (RFC 2253)
    std::string validFrom, validUntil;  // "YYYY-MM-DD HH:MM:SS UTC"
    std::string fingerprint;            // SHA-256 of the certificate: 64 upper-case hex digits
    TlsVerdict verdict = TlsVerdict::OtherFailure;
    std::string verifyText;  // OpenSSL's words for a failed check; empty when verified
    bool resumed = false;    // the handshake resumed an earlier session
};

class TlsStream final : public Stream {
  public:
    // Takes over SOCKET (connected, nothing read from it yet) and its wait hook.
    TlsStream(std::shared_ptr<TlsContext> context, std::unique_ptr<Socket> socket);
    ~TlsStream() override;

    // Every wait of TLS is one of the socket's: HOOK goes to both.
    void setWaitHook(WaitHook hook) override;

    // Runs the client handshake with the server named HOST within timeoutMs. RESUMEFROM,
    // when not null, is the stream whose session to resume (the control connection's).
    // On failure error() tells what went wrong.
    IoStatus handshake(const std::string& host, const TlsStream* resumeFrom, int timeoutMs);
    // Set by a successful handshake. Never blocks.
    const TlsPeer& peer() const { return peer_; }
    // Why the last handshake, send or receive failed (OpenSSL's reason); "" when none did.
    const std::string& error() const { return error_; }

    IoStatus sendAll(const void* data, size_t n, int timeoutMs) override;
    // What TLS sent is in the kernel's send queue at once: waits for that queue.
    IoStatus drain(int timeoutMs) override;
    bool isOpen() const override;
    bool localAddress(Address& out) const override { return socket_->localAddress(out); }
    bool peerAddress(Address& out) const override { return socket_->peerAddress(out); }
    // Sends the TLS close and waits briefly for the peer's end, so that neither side
    // takes the other's close for a cut connection.
    void close() override;
    void reset() override;

  protected:
    // Closed for the peer's TLS close (or a reset), Truncated for a stream that ended
    // without it.
    IoStatus receiveFromTransport(void* data, size_t n, int timeoutMs, size_t& got) override;
    // Decoded bytes that OpenSSL holds.
    bool transportHasBuffered() const override;
    // OpenSSL writes each record to the socket at once, so this is the socket's send
    // queue: records, not plain bytes, so it overstates the data by their framing (about
    // 0.2 %); the caller caps it at what it wrote.
    size_t transportUnacknowledged() const override;
    // Application data or the end within timeoutMs; TLS's own messages (session tickets)
    // are taken in passing and do not count.
    bool transportReadable(int timeoutMs) override;
    // Sends the TLS close, then the FIN.
    IoStatus shutdownSending(int timeoutMs) override;

  private:
    // Sends the TLS close (once: later calls take the peer's when it came) within DEADLINE.
    IoStatus sendClose(const Deadline& deadline);
    // Waits for what OpenSSL asked for (SSLERROR of SSL_get_error) within timeoutMs.
    IoStatus waitFor(int sslError, int timeoutMs);
    // The status for a failed OpenSSL call (SSLERROR of SSL_get_error); records error().
    IoStatus failure(int sslError, const char* during);
    void readPeer();

    std::shared_ptr<TlsContext> context_;
    const openssl::Functions& openSsl_;  // the context's
    std::unique_ptr<Socket> socket_;
    ssl_st* ssl_ = nullptr;
    TlsPeer peer_;
    std::string error_;
    bool usable_ = false;  // handshake done and no fatal error since: a TLS close may be sent
};

}  // namespace net
