#include "SshConnection.h"

#include <fcntl.h>
#include <libssh2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "Libssh2.h"
#include "Wait.h"

// Every libssh2 call below goes through the table loaded at the first open (Libssh2.h).
#define FTPCOURIER_LIBSSH2_THROUGH_TABLE(name) ::sftp::libssh2::Loaded().name
#define libssh2_init FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_init)
#define libssh2_session_init_ex FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_init_ex)
#define libssh2_session_free FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_free)
#define libssh2_session_set_blocking FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_set_blocking)
#define libssh2_session_method_pref FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_method_pref)
#define libssh2_session_handshake FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_handshake)
#define libssh2_session_last_errno FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_last_errno)
#define libssh2_session_last_error FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_last_error)
#define libssh2_session_block_directions \
    FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_block_directions)
#define libssh2_session_hostkey FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_hostkey)
#define libssh2_session_disconnect_ex \
    FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_session_disconnect_ex)
#define libssh2_hostkey_hash FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_hostkey_hash)
#define libssh2_userauth_list FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_userauth_list)
#define libssh2_userauth_authenticated \
    FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_userauth_authenticated)
#define libssh2_userauth_publickey_fromfile_ex \
    FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_userauth_publickey_fromfile_ex)
#define libssh2_userauth_password_ex FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_userauth_password_ex)
#define libssh2_channel_open_ex FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_open_ex)
#define libssh2_channel_process_startup \
    FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_process_startup)
#define libssh2_channel_write_ex FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_write_ex)
#define libssh2_channel_read_ex FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_read_ex)
#define libssh2_channel_eof FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_eof)
#define libssh2_channel_close FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_close)
#define libssh2_channel_free FTPCOURIER_LIBSSH2_THROUGH_TABLE(libssh2_channel_free)

namespace sftp {
namespace {

// Modern algorithms only: no DSA, no SHA-1 (neither ssh-rsa signatures, which are all that
// this library version signs RSA keys with, nor SHA-1 key exchanges or MACs).
constexpr const char* kHostKeyMethods =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256";
constexpr const char* kKexMethods =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
    "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kCiphers = "aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-256,hmac-sha2-512";
constexpr const char* kAlgorithmHint =
    " (this program takes ssh-ed25519 and ecdsa-sha2 host keys, curve25519, ecdh and SHA-2 "
    "Diffie-Hellman key exchanges, AES-CTR with SHA-2 MACs)";

// Whether the private key FILE is an RSA key (its .pub beside it, or a PEM header).
bool IsRsaKey(const std::string& file) {
    std::ifstream pub(file + ".pub");
    std::string type;
    if (pub >> type) return type == "ssh-rsa";
    std::ifstream key(file);
    std::string first;
    std::getline(key, first);
    return first.find("RSA PRIVATE KEY") != std::string::npos;
}

std::string Base64NoPadding(const unsigned char* data, size_t size) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t n = (uint32_t{data[i]} << 16) |
                           (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < size ? uint32_t{data[i + 2]} : 0);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        if (i + 1 < size) out += kDigits[(n >> 6) & 63];
        if (i + 2 < size) out += kDigits[n & 63];
    }
    return out;
}

std::string AlgorithmName(int type) {
    switch (type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            return "ssh-rsa";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return "ecdsa-sha2-nistp256";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return "ecdsa-sha2-nistp384";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return "ecdsa-sha2-nistp521";
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            return "ssh-ed25519";
        default:
            return "unknown";
    }
}

// The pin as OpenSSH prints it; a pin with base64's padding matches too.
bool SamePin(std::string pin, const std::string& fingerprint) {
    while (!pin.empty() && pin.back() == '=') pin.pop_back();
    return pin == fingerprint;
}

ErrorKind KindOfSshError(int code) {
    switch (code) {
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        case LIBSSH2_ERROR_CHANNEL_FAILURE:
        case LIBSSH2_ERROR_BAD_SOCKET:
            return ErrorKind::ConnectionLost;
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
            return ErrorKind::Timeout;
        case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
        case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
        case LIBSSH2_ERROR_PASSWORD_EXPIRED:
            return ErrorKind::LoginRefused;
        default:
            return ErrorKind::Handshake;
    }
}

// getaddrinfo on a thread of its own, so that the wait stays bounded and stoppable; a
// lookup given up finishes on its own and frees what it found.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    int error = 0;
    addrinfo* found = nullptr;
    ~Lookup() {
        if (found) freeaddrinfo(found);
    }
};

Result Resolve(const std::string& host, uint16_t port, int timeoutMs, const WaitHook& hook,
               std::shared_ptr<Lookup>& out) {
    auto lookup = std::make_shared<Lookup>();
    const std::string service = std::to_string(port);
    std::thread([lookup, host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        const std::lock_guard lock(lookup->mutex);
        lookup->done = true;
        lookup->error = error;
        lookup->found = found;
    }).detach();
    const Deadline deadline(timeoutMs);
    for (;;) {
        {
            const std::lock_guard lock(lookup->mutex);
            if (lookup->done) break;
        }
        if (deadline.passed())
            return Result::Failure(ErrorKind::Timeout, "cannot find the server " + host +
                                                           ": no answer within " +
                                                           std::to_string(timeoutMs) + " ms");
        if (hook && hook()) return Result::Failure(ErrorKind::Cancelled, "cancelled");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, deadline.msLeft())));
    }
    if (lookup->error != 0 || !lookup->found)
        return Result::Failure(ErrorKind::NameNotResolved,
                               "cannot find the server " + host + ": unknown host name");
    out = lookup;
    return Result::Success();
}

std::string ConnectWords(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "connection refused";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "no route to host";
        default:
            return std::strerror(error);
    }
}

}  // namespace

int Deadline::msLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at_ - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

struct SshConnection::State {
    int fd = -1;
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_CHANNEL* channel = nullptr;
    int lastCode = 0;
    int replyMs = 30000;

    ~State() {
        // Freeing a channel of a live connection sends its close and, were the socket full,
        // would be asked again and again: the connection ends first.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (channel) libssh2_channel_free(channel);
        if (session) libssh2_session_free(session);
        if (fd >= 0) ::close(fd);
    }

    Result error(const std::string& operation, int code) {
        lastCode = code;
        char* message = nullptr;
        int length = 0;
        libssh2_session_last_error(session, &message, &length, 0);
        const ErrorKind kind = KindOfSshError(code);
        std::string text = operation + ": ";
        text += kind == ErrorKind::ConnectionLost ? "connection lost"
                : message && length > 0 ? std::string(message, static_cast<size_t>(length))
                                        : std::string(KindText(kind));
        return Result::Failure(kind, text);
    }

    // Waits until the socket can take or give what the last call was blocked on.
    Result waitSocket(const Deadline& deadline, const WaitHook& hook) const {
        const int directions = libssh2_session_block_directions(session);
        short events = 0;
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
        if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
        if (events == 0) events = POLLIN;  // blocked on the peer's window or reply
        short revents = 0;
        return PollDescriptor(fd, events, deadline, hook, revents);
    }

    // Runs CALL until it stops asking to be called again, waiting on the socket between.
    template <typename Call>
    Result retry(const std::string& operation, const WaitHook& hook, Call call) {
        const Deadline deadline(replyMs);
        for (;;) {
            const int rc = call();
            if (rc >= 0) return Result::Success();
            if (rc != LIBSSH2_ERROR_EAGAIN) return error(operation, rc);
            Result waited = waitSocket(deadline, hook);
            if (!waited.ok()) {
                waited.text = waited.kind == ErrorKind::Timeout
                                  ? operation + ": no answer from the server within " +
                                        std::to_string(replyMs / 1000) + " s"
                                  : operation + ": " + waited.text;
                return waited;
            }
        }
    }

    // The same for the calls that return a pointer.
    template <typename T, typename Call>
    Result retryPointer(const std::string& operation, const WaitHook& hook, T*& out, Call call) {
        return retry(operation, hook, [&] {
            out = call();
            if (out) return 0;
            return libssh2_session_last_errno(session);
        });
    }

    Result connect(const OpenOptions& options, const WaitHook& hook);
    Result checkHostKey(const OpenOptions& options, HostKey& key);
    Result login(const OpenOptions& options, const WaitHook& hook);
};

Result SshConnection::State::connect(const OpenOptions& options, const WaitHook& hook) {
    const uint16_t port = options.port == 0 ? 22 : options.port;
    std::shared_ptr<Lookup> lookup;
    Result r = Resolve(options.host, port, options.timeouts.resolveMs, hook, lookup);
    if (!r.ok()) return r;
    const std::string where = options.host + ":" + std::to_string(port);
    // IPv4 first, then IPv6, each address in turn.
    Result last = Result::Failure(ErrorKind::CannotConnect, "cannot connect to " + where);
    for (const int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = lookup->found; a; a = a->ai_next) {
            if (a->ai_family != family) continue;
            const int s = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) continue;
            int result = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (result == EINPROGRESS) {
                short revents = 0;
                Result waited =
                    PollDescriptor(s, POLLOUT, Deadline(options.timeouts.connectMs), hook, revents);
                if (!waited.ok()) {
                    ::close(s);
                    if (waited.kind == ErrorKind::Cancelled) return waited;
                    const std::string why =
                        waited.kind == ErrorKind::Timeout
                            ? "timed out after " +
                                  std::to_string(options.timeouts.connectMs / 1000) + " s"
                            : waited.text;
                    last = Result::Failure(waited.kind, "cannot connect to " + where);
                    last.text += ": " + why;
                    continue;
                }
                socklen_t length = sizeof result;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &result, &length);
            }
            if (result != 0) {
                ::close(s);
                last = Result::Failure(ErrorKind::CannotConnect,
                                       "cannot connect to " + where + ": " + ConnectWords(result));
                continue;
            }
            const int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd = s;
            return Result::Success();
        }
    }
    return last;
}

Result SshConnection::State::checkHostKey(const OpenOptions& options, HostKey& key) {
    size_t length = 0;
    int type = 0;
    libssh2_session_hostkey(session, &length, &type);
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!hash) return Result::Failure(ErrorKind::Handshake, "host key: no fingerprint");
    key.fingerprint = "SHA256:" + Base64NoPadding(reinterpret_cast<const unsigned char*>(hash), 32);
    key.algorithm = AlgorithmName(type);
    if (options.hostKeyPin.empty()) {
        key.trust = HostKeyTrust::FirstUse;
        if (!options.trustNewKey)
            return Result::Failure(
                ErrorKind::HostKeyUnknown,
                "host key " + key.fingerprint + " (" + key.algorithm + ") is not pinned");
        return Result::Success();
    }
    if (SamePin(options.hostKeyPin, key.fingerprint)) {
        key.trust = HostKeyTrust::Pinned;
        return Result::Success();
    }
    key.trust = HostKeyTrust::Mismatch;
    return Result::Failure(ErrorKind::HostKeyMismatch, "host key " + key.fingerprint + " (" +
                                                           key.algorithm + ") is not the pinned " +
                                                           options.hostKeyPin);
}

Result SshConnection::State::login(const OpenOptions& options, const WaitHook& hook) {
    const auto userLength = static_cast<unsigned>(options.user.size());
    char* methods = nullptr;
    Result r = retryPointer("login", hook, methods, [&] {
        return libssh2_userauth_list(session, options.user.c_str(), userLength);
    });
    if (!r.ok() && libssh2_userauth_authenticated(session)) return Result::Success();
    if (!r.ok()) return r;
    const std::string offered = methods;
    const auto offers = [&](const std::string& method) {
        return ("," + offered + ",").find("," + method + ",") != std::string::npos;
    };
    bool rsaRefused = false;
    Result failed =
        Result::Failure(ErrorKind::LoginRefused, "login: the server offers only " + offered);
    if (!options.identityFile.empty() && offers("publickey")) {
        failed = retry("login with the identity file " + options.identityFile, hook, [&] {
            return libssh2_userauth_publickey_fromfile_ex(session, options.user.c_str(), userLength,
                                                          nullptr, options.identityFile.c_str(),
                                                          nullptr);
        });
        if (failed.ok()) return failed;
        if (failed.kind != ErrorKind::LoginRefused && failed.kind != ErrorKind::Handshake)
            return failed;
        rsaRefused = IsRsaKey(options.identityFile);
        // An unreadable key file fails as a handshake error; the password may still do.
        failed.kind = ErrorKind::LoginRefused;
    }
    if (!options.password.empty() && offers("password")) {
        failed = retry("login with the password", hook, [&] {
            return libssh2_userauth_password_ex(
                session, options.user.c_str(), userLength, options.password.c_str(),
                static_cast<unsigned>(options.password.size()), nullptr);
        });
        if (failed.ok()) return failed;
    }
    if (failed.kind == ErrorKind::LoginRefused &&
        failed.text.find(options.user) == std::string::npos)
        failed.text += " (user " + options.user + ")";
    if (rsaRefused)
        failed.text +=
            "; the identity file holds an RSA key, which this program signs with "
            "SHA-1 only, and servers refuse that: use an ed25519 or ECDSA key";
    return failed;
}

SshConnection::SshConnection() : s_(std::make_unique<State>()) {}
SshConnection::~SshConnection() = default;

Result SshConnection::open(const OpenOptions& options, const WaitHook& hook, HostKey& key) {
    s_ = std::make_unique<State>();
    std::string unusable;
    if (!::sftp::libssh2::Load(unusable)) return Result::Failure(ErrorKind::Handshake, unusable);
    s_->replyMs = options.timeouts.replyMs;
    Result r = s_->connect(options, hook);
    if (!r.ok()) return r;
    s_->session = libssh2_session_init();
    if (!s_->session) return Result::Failure(ErrorKind::Handshake, "cannot start an SSH session");
    libssh2_session_set_blocking(s_->session, 0);
    for (const auto& [method, names] : {std::pair{LIBSSH2_METHOD_HOSTKEY, kHostKeyMethods},
                                        {LIBSSH2_METHOD_KEX, kKexMethods},
                                        {LIBSSH2_METHOD_CRYPT_CS, kCiphers},
                                        {LIBSSH2_METHOD_CRYPT_SC, kCiphers},
                                        {LIBSSH2_METHOD_MAC_CS, kMacs},
                                        {LIBSSH2_METHOD_MAC_SC, kMacs}}) {
        if (libssh2_session_method_pref(s_->session, method, names) != 0)
            return s_->error("SSH algorithms", libssh2_session_last_errno(s_->session));
    }
    r = s_->retry("SSH handshake", hook,
                  [&] { return libssh2_session_handshake(s_->session, s_->fd); });
    if (!r.ok() && s_->lastCode == LIBSSH2_ERROR_KEX_FAILURE) r.text += kAlgorithmHint;
    if (!r.ok()) return r;
    r = s_->checkHostKey(options, key);
    if (!r.ok()) return r;  // nothing of the login was sent
    r = s_->login(options, hook);
    if (!r.ok()) return r;
    r = s_->retryPointer("SFTP channel", hook, s_->channel,
                         [&] { return libssh2_channel_open_session(s_->session); });
    if (!r.ok()) return r;
    return s_->retry("SFTP subsystem", hook,
                     [&] { return libssh2_channel_subsystem(s_->channel, "sftp"); });
}

Io SshConnection::write(const char* data, size_t size, size_t& done) {
    done = 0;
    if (!s_->channel) return Io::Error;
    const ssize_t n = libssh2_channel_write(s_->channel, data, size);
    if (n == LIBSSH2_ERROR_EAGAIN) return Io::Again;
    if (n < 0) {
        s_->lastCode = static_cast<int>(n);
        return Io::Error;
    }
    done = static_cast<size_t>(n);
    return Io::Done;
}

Io SshConnection::read(char* data, size_t size, size_t& done) {
    done = 0;
    if (!s_->channel) return Io::Error;
    const ssize_t n = libssh2_channel_read(s_->channel, data, size);
    if (n == LIBSSH2_ERROR_EAGAIN) return Io::Again;
    if (n < 0) {
        s_->lastCode = static_cast<int>(n);
        return Io::Error;
    }
    if (n == 0 && libssh2_channel_eof(s_->channel)) return Io::End;
    if (n == 0) return Io::Again;
    done = static_cast<size_t>(n);
    return Io::Done;
}

Result SshConnection::wait(const Deadline& deadline, const WaitHook& hook) {
    return s_->waitSocket(deadline, hook);
}

Result SshConnection::lastError() const { return s_->error("SFTP", s_->lastCode); }

void SshConnection::close(int timeoutMs, const WaitHook& hook) {
    if (!s_->session) return;
    s_->replyMs = timeoutMs;
    if (s_->channel) {
        s_->retry("close", hook, [&] { return libssh2_channel_close(s_->channel); });
        libssh2_channel_free(s_->channel);
        s_->channel = nullptr;
    }
    s_->retry("close", hook,
              [&] { return libssh2_session_disconnect(s_->session, "closed by the client"); });
    s_ = std::make_unique<State>();
}

}  // namespace sftp
