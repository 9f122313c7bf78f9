#include "TlsStream.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <utility>

#include "Deadline.h"
#include "OpenSsl.h"

namespace net {
namespace {

constexpr int kCloseWaitMs = 1000;  // for the peer's end after our TLS close

// The reason of the newest error in OpenSSL's queue (the queue is emptied), or FALLBACK.
std::string OpenSslReason(const openssl::Functions& openSsl, const char* fallback) {
    unsigned long newest = 0;
    for (unsigned long e; (e = openSsl.ERR_get_error()) != 0;) newest = e;
    if (newest == 0) return fallback;
    const char* reason = openSsl.ERR_reason_error_string(newest);
    return reason ? reason : fallback;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE once the peer has reset
// the connection (the MSG_NOSIGNAL of our own sends is not open to it). The signal is held
// back on every thread that speaks TLS, so a server that vanished is an error, never the
// end of the process; held back, it stays pending and does nothing.
void HoldBackSigPipe() {
    thread_local const bool held = [] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
    }();
    static_cast<void>(held);
}

bool IsIpAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string NameText(const openssl::Functions& openSsl, const X509_NAME* name) {
    BIO* bio = openSsl.BIO_new(openSsl.BIO_s_mem());
    if (!bio) return {};
    openSsl.X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long n = openSsl.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    std::string text(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    openSsl.BIO_free(bio);
    return text;
}

std::string TimeText(const openssl::Functions& openSsl, const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || openSsl.ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

TlsVerdict VerdictOf(long result) {
    switch (result) {
        case X509_V_OK:
            return TlsVerdict::Verified;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsVerdict::Expired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return TlsVerdict::NameMismatch;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return TlsVerdict::UnknownIssuer;
        default:
            return TlsVerdict::OtherFailure;
    }
}

// Frees SSL and sets it to null. Marked as shut down first: OpenSSL would otherwise take
// a connection ended without the TLS close for a bad session and refuse to resume it,
// and a data connection shares its session with the control connection.
void FreeSsl(const openssl::Functions& openSsl, SSL*& ssl) {
    if (!ssl) return;
    openSsl.SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    openSsl.SSL_free(ssl);
    ssl = nullptr;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Create(const std::string& caFile, std::string& error) {
    const openssl::Functions* openSsl = openssl::Load(error);
    if (!openSsl) return nullptr;
    SSL_CTX* ctx = openSsl->SSL_CTX_new(openSsl->TLS_client_method());
    if (!ctx) {
        error = OpenSslReason(*openSsl, "cannot set up TLS");
        return nullptr;
    }
    openSsl->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // The verdict is read after the handshake: a certificate that does not verify may
    // still be the pinned one.
    openSsl->SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    openSsl->SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    const bool trusted = caFile.empty()
                             ? openSsl->SSL_CTX_set_default_verify_paths(ctx) == 1
                             : openSsl->SSL_CTX_load_verify_file(ctx, caFile.c_str()) == 1;
    if (!trusted) {
        error = "cannot load the trusted certificates from " +
                (caFile.empty() ? std::string("the system's store") : caFile) + " (" +
                OpenSslReason(*openSsl, "unreadable") + ")";
        openSsl->SSL_CTX_free(ctx);
        return nullptr;
    }
    return std::shared_ptr<TlsContext>(new TlsContext(*openSsl, ctx));
}

TlsContext::~TlsContext() { openSsl_.SSL_CTX_free(ctx_); }

TlsStream::TlsStream(std::shared_ptr<TlsContext> context, std::unique_ptr<Socket> socket)
    : context_(std::move(context)), openSsl_(context_->openSsl_), socket_(std::move(socket)) {
    Stream::setWaitHook(socket_->waitHook());
}

void TlsStream::setWaitHook(WaitHook hook) {
    socket_->setWaitHook(hook);
    Stream::setWaitHook(std::move(hook));
}

TlsStream::~TlsStream() { close(); }

bool TlsStream::isOpen() const { return ssl_ && socket_->isOpen(); }

IoStatus TlsStream::waitFor(int sslError, int timeoutMs) {
    return socket_->wait(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeoutMs);
}

IoStatus TlsStream::failure(int sslError, const char* during) {
    usable_ = false;  // after a fatal error OpenSSL must not send a TLS close
    if (sslError == SSL_ERROR_ZERO_RETURN) {
        error_ = std::string("the server ended TLS ") + during;
        return IoStatus::Closed;
    }
    const unsigned long first = openSsl_.ERR_peek_error();
    if (sslError == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        openSsl_.ERR_clear_error();
        error_ = std::string("the connection was cut without the TLS close ") + during;
        return IoStatus::Truncated;
    }
    if (sslError == SSL_ERROR_SYSCALL) {
        const int err = errno;
        openSsl_.ERR_clear_error();
        error_ = std::string("the connection broke ") + during;
        return err == EPIPE || err == ECONNRESET || err == 0 ? IoStatus::Closed : IoStatus::Error;
    }
    error_ = OpenSslReason(openSsl_, "TLS error") + " " + during;
    return IoStatus::Error;
}

IoStatus TlsStream::handshake(const std::string& host, const TlsStream* resumeFrom, int timeoutMs) {
    error_.clear();
    if (!socket_->isOpen()) return IoStatus::Closed;
    HoldBackSigPipe();
    FreeSsl(openSsl_, ssl_);
    ssl_ = openSsl_.SSL_new(context_->ctx_);
    if (!ssl_ || openSsl_.SSL_set_fd(ssl_, socket_->fd_) != 1) {
        error_ = OpenSslReason(openSsl_, "cannot set up TLS");
        return IoStatus::Error;
    }
    if (IsIpAddress(host)) {
        openSsl_.X509_VERIFY_PARAM_set1_ip_asc(openSsl_.SSL_get0_param(ssl_), host.c_str());
    } else {
        openSsl_.SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char*>(host.c_str()));
        openSsl_.SSL_set1_host(ssl_, host.c_str());
    }
    if (resumeFrom && resumeFrom->ssl_) {
        // Servers that require it refuse a data connection with a session of its own.
        if (SSL_SESSION* session = openSsl_.SSL_get1_session(resumeFrom->ssl_)) {
            openSsl_.SSL_set_session(ssl_, session);
            openSsl_.SSL_SESSION_free(session);
        }
    }
    const Deadline deadline(timeoutMs);
    for (;;) {
        openSsl_.ERR_clear_error();
        const int r = openSsl_.SSL_connect(ssl_);
        if (r == 1) break;
        const int e = openSsl_.SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const IoStatus w = waitFor(e, deadline.msLeft());
            if (w == IoStatus::Timeout) {
                error_ = "the server did not complete the TLS handshake in time";
                return w;
            }
            if (w == IoStatus::Cancelled) {
                error_ = "the TLS handshake was stopped";
                return w;
            }
            if (w != IoStatus::Ok) {
                error_ = "the connection broke during the TLS handshake";
                return w;
            }
            continue;
        }
        const IoStatus s = failure(e, "during the TLS handshake");
        // A server that hangs up on our hello refuses TLS as much as one that alerts.
        return s == IoStatus::Ok ? IoStatus::Error : s;
    }
    usable_ = true;
    readPeer();
    return IoStatus::Ok;
}

void TlsStream::readPeer() {
    peer_ = TlsPeer{};
    peer_.version = openSsl_.SSL_get_version(ssl_);
    if (const char* cipher = openSsl_.SSL_CIPHER_get_name(openSsl_.SSL_get_current_cipher(ssl_)))
        peer_.cipher = cipher;
    peer_.resumed = openSsl_.SSL_session_reused(ssl_) == 1;
    const long result = openSsl_.SSL_get_verify_result(ssl_);
    X509* cert = openSsl_.SSL_get1_peer_certificate(ssl_);
    if (!cert) {
        peer_.verdict = TlsVerdict::OtherFailure;
        peer_.verifyText = "the server sent no certificate";
        return;
    }
    peer_.verdict = VerdictOf(result);
    if (result != X509_V_OK) peer_.verifyText = openSsl_.X509_verify_cert_error_string(result);
    peer_.subject = NameText(openSsl_, openSsl_.X509_get_subject_name(cert));
    peer_.issuer = NameText(openSsl_, openSsl_.X509_get_issuer_name(cert));
    peer_.validFrom = TimeText(openSsl_, openSsl_.X509_get0_notBefore(cert));
    peer_.validUntil = TimeText(openSsl_, openSsl_.X509_get0_notAfter(cert));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (openSsl_.X509_digest(cert, openSsl_.EVP_sha256(), md, &mdLength) == 1) {
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < mdLength; ++i) {
            peer_.fingerprint += kHex[md[i] >> 4];
            peer_.fingerprint += kHex[md[i] & 15];
        }
    }
    openSsl_.X509_free(cert);
}

IoStatus TlsStream::sendAll(const void* data, size_t n, int timeoutMs) {
    if (!isOpen() || !usable_) return IoStatus::Closed;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        openSsl_.ERR_clear_error();
        size_t written = 0;
        // Without partial writes OpenSSL takes all of it or asks to be called again with
        // the same bytes.
        if (openSsl_.SSL_write_ex(ssl_, p, n, &written) == 1) {
            p += written;
            n -= written;
            continue;
        }
        const int e = openSsl_.SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            const IoStatus w = waitFor(e, timeoutMs);
            if (w != IoStatus::Ok) return w;
            continue;
        }
        return failure(e, "while sending");
    }
    return IoStatus::Ok;
}

IoStatus TlsStream::drain(int timeoutMs) {
    if (!isOpen()) return IoStatus::Closed;
    return socket_->drain(timeoutMs);
}

IoStatus TlsStream::receiveFromTransport(void* data, size_t n, int timeoutMs, size_t& got) {
    got = 0;
    if (!isOpen()) return IoStatus::Closed;
    for (;;) {
        openSsl_.ERR_clear_error();
        if (openSsl_.SSL_read_ex(ssl_, data, n, &got) == 1) return IoStatus::Ok;
        const int e = openSsl_.SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const IoStatus w = waitFor(e, timeoutMs);
            if (w != IoStatus::Ok) return w;
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            // The peer's TLS close: the orderly end. Our own close may still be sent.
            return IoStatus::Closed;
        }
        return failure(e, "while receiving");
    }
}

size_t TlsStream::transportUnacknowledged() const {
    return isOpen() ? socket_->transportUnacknowledged() : 0;
}

bool TlsStream::transportHasBuffered() const { return ssl_ && openSsl_.SSL_pending(ssl_) > 0; }

bool TlsStream::transportReadable(int timeoutMs) {
    if (!isOpen()) return false;
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (openSsl_.SSL_pending(ssl_) > 0) return true;
        if (!socket_->transportReadable(deadline.msLeft())) return false;
        // Something came: a record of data, the end, or only TLS's own messages, which
        // the peek takes in without handing out any data.
        char c;
        size_t got = 0;
        openSsl_.ERR_clear_error();
        if (openSsl_.SSL_peek_ex(ssl_, &c, 1, &got) == 1) return true;
        const int e = openSsl_.SSL_get_error(ssl_, 0);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            openSsl_.ERR_clear_error();
            return true;  // the end or an error: a read will report it
        }
        if (deadline.passed()) return false;
    }
}

IoStatus TlsStream::sendClose(const Deadline& deadline) {
    IoStatus s = IoStatus::Ok;
    for (;;) {
        openSsl_.ERR_clear_error();
        const int r = openSsl_.SSL_shutdown(ssl_);
        if (r >= 0) break;
        const int e = openSsl_.SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
            s = IoStatus::Error;
            break;
        }
        s = waitFor(e, deadline.msLeft());
        if (s != IoStatus::Ok) break;
    }
    openSsl_.ERR_clear_error();
    return s;
}

IoStatus TlsStream::shutdownSending(int timeoutMs) {
    if (!isOpen() || !usable_) return IoStatus::Closed;
    const IoStatus s = sendClose(Deadline(timeoutMs));
    if (s != IoStatus::Ok) return s;
    return socket_->shutdownSending(timeoutMs);
}

void TlsStream::close() {
    if (ssl_) {
        if (usable_ && socket_->isOpen()) {
            // Take in what the peer sent unasked (session tickets): closing a socket with
            // unread bytes would reset the connection under the peer's last reads.
            char scratch[4096];
            size_t got = 0;
            for (int i = 0; i < 64; ++i) {
                openSsl_.ERR_clear_error();
                if (openSsl_.SSL_read_ex(ssl_, scratch, sizeof scratch, &got) != 1) break;
            }
            const Deadline deadline(kCloseWaitMs);
            sendClose(deadline);
            // Our side is done; wait (briefly) for the peer's end before closing.
            ::shutdown(socket_->fd_, SHUT_WR);
            while (socket_->wait(POLLIN, deadline.msLeft()) == IoStatus::Ok) {
                const ssize_t n = ::recv(socket_->fd_, scratch, sizeof scratch, 0);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            }
        }
        FreeSsl(openSsl_, ssl_);
    }
    usable_ = false;
    socket_->close();
    discardBuffers();
}

void TlsStream::reset() {
    FreeSsl(openSsl_, ssl_);
    usable_ = false;
    socket_->reset();
    discardBuffers();
}

}  // namespace net
