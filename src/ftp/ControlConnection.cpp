#include "ftp/ControlConnection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "ftp/Deadline.h"
#include "ftp/HidePassword.h"
#include "ftp/ReplyText.h"
#include "ftp/Socket.h"
#include "ftp/Timeouts.h"
#include "ftp/TlsStream.h"

namespace ftp {
namespace {

constexpr size_t kMaxReplyLine = 8192;
constexpr size_t kMaxReply = 256 * 1024;  // a server that never ends its reply is cut here
constexpr int kQuitWaitMs = 2000;
constexpr int kFailureReplyWaitMs = 1000;  // for the reply that explains a failed data connection

// The one place where a status of the socket layer becomes a failure of ours.
ErrorKind KindOf(net::IoStatus s) {
    switch (s) {
        case net::IoStatus::Ok:
            return ErrorKind::None;
        case net::IoStatus::Timeout:
            return ErrorKind::Timeout;
        case net::IoStatus::Refused:
        case net::IoStatus::Unreachable:
            return ErrorKind::CannotConnect;
        case net::IoStatus::Unresolved:
            return ErrorKind::NameNotResolved;
        case net::IoStatus::Cancelled:
            return ErrorKind::Cancelled;
        case net::IoStatus::Closed:
        case net::IoStatus::Truncated:
        case net::IoStatus::Error:
            break;
    }
    return ErrorKind::ConnectionLost;
}

Result ResultOf(net::IoStatus s) { return Result::Failure(KindOf(s)); }

// "HOST:PORT", with brackets around an IPv6 address.
std::string Where(const LoginParams& p) {
    const bool v6 = p.host.find(':') != std::string::npos;
    return (v6 ? "[" + p.host + "]" : p.host) + ":" + std::to_string(p.port);
}

std::string Seconds(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

// Why a connect to P failed with S, after waiting up to TIMEOUTMS.
std::string ConnectFailure(const LoginParams& p, net::IoStatus s, int timeoutMs) {
    const std::string head = "Cannot connect to " + Where(p) + ": ";
    switch (s) {
        case net::IoStatus::Refused:
            return head + "connection refused";
        case net::IoStatus::Unreachable:
            return head + "no route to host";
        case net::IoStatus::Timeout:
            return head + "timed out after " + Seconds(timeoutMs);
        case net::IoStatus::Unresolved:
            return "Cannot find the server " + p.host + ": unknown host name";
        case net::IoStatus::Cancelled:
            return head + "stopped";
        case net::IoStatus::Ok:
        case net::IoStatus::Closed:
        case net::IoStatus::Truncated:
        case net::IoStatus::Error:
            break;
    }
    return head + "connection failed";
}

// The code of a reply line "ddd text" or "ddd-text"; the first digit names a reply class
// (1 to 5), anything else is not a reply.
bool ReplyCode(const std::string& line, int& code) {
    if (line.size() < 3 || line[0] < '1' || line[0] > '5') return false;
    for (int i = 1; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[static_cast<size_t>(i)]))) return false;
    }
    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return line.size() == 3 || line[3] == ' ' || line[3] == '-';
}

// The port of a 229 reply: "... (|||port|)".
bool ParseEpsv(const std::string& text, uint16_t& port) {
    size_t open = text.find('(');
    if (open == std::string::npos || open + 4 >= text.size()) return false;
    char d = text[open + 1];
    unsigned value = 0;
    size_t i = open + 1;
    if (text[i] != d || text[i + 1] != d || text[i + 2] != d) return false;
    i += 3;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 65535) return false;
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= text.size() || text[i] != d || value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; the host part is ignored on purpose.
bool ParsePasv(const std::string& text, uint16_t& port) {
    size_t start = 4;
    while (start < text.size() && !std::isdigit(static_cast<unsigned char>(text[start]))) ++start;
    unsigned v[6];
    if (std::sscanf(text.c_str() + start, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6) {
        return false;
    }
    if (v[4] > 255 || v[5] > 255 || (v[4] == 0 && v[5] == 0)) return false;
    port = static_cast<uint16_t>(v[4] * 256 + v[5]);
    return true;
}

// A reply on one line, without its last line end, for a detail text.
std::string ReplyDetail(std::string text) {
    text = WithoutLineEnd(std::move(text));
    for (auto& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

}  // namespace

bool HasControlCharacters(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string ControlConnection::hidePassword(std::string_view text) const {
    return HidePassword(text, mParams.password);
}

void ControlConnection::closeStream() {
    if (mStream) mStream->close();
}

Result ControlConnection::open(const LoginParams& params) {
    mParams = params;
    mTlsOutcome = TlsOutcome{};
    mTlsContext.reset();
    mLoginRefused = false;
    mType = 0;
    mEpsvRefused = mEprtRefused = false;
    mOpenFailure.clear();
    Result result = connect();
    if (result.ok()) {
        result = login();
        if (result.refused()) {
            mOpenFailure = "Login refused: " + hidePassword(WithoutLineEnd(result.text));
        } else if (result.kind == ErrorKind::Timeout) {
            mOpenFailure = "No reply to the login from " + Where(mParams) + " within " +
                           Seconds(GetTimeouts().replyMs);
        }
    }
    if (!result.ok()) closeStream();
    return result;
}

Result ControlConnection::connect() {
    closeStream();
    mBroken = false;
    std::vector<net::Address> addresses;
    const Timeouts t = GetTimeouts();
    net::IoStatus s = net::Resolve(mParams.host, mParams.port, t.resolveMs, addresses, mWaitHook);
    // A name that the resolver could not give in time is as unresolved as an unknown one.
    if (s == net::IoStatus::Timeout) s = net::IoStatus::Unresolved;
    if (s != net::IoStatus::Ok) {
        mOpenFailure = ConnectFailure(mParams, s, t.connectMs);
        return ResultOf(s);
    }
    auto socket = std::make_unique<net::Socket>();
    socket->setWaitHook(mWaitHook);
    for (const auto& a : addresses) {
        s = socket->connect(a, t.connectMs);
        if (s == net::IoStatus::Ok) {
            mPeer = a;
            break;
        }
    }
    if (s != net::IoStatus::Ok) {
        mOpenFailure = ConnectFailure(mParams, s, t.connectMs);
        return ResultOf(s);
    }
    mStream = std::move(socket);
    mTls = nullptr;
    mLastUse = std::chrono::steady_clock::now();
    if (mParams.tls.mode == TlsMode::Implicit) {
        if (Result result = startTls(); !result.ok()) return result;
    }
    // Preliminary 1xx greetings ("120 ready in n minutes") share one deadline.
    const net::Deadline deadline(t.replyMs);
    Reply r;
    for (;;) {
        Result result = readReply(r, deadline.msLeft());
        if (result.kind == ErrorKind::Timeout ||
            (result.ok() && r.code / 100 == 1 && deadline.passed())) {
            mOpenFailure = "No greeting from " + Where(mParams) + " within " + Seconds(t.replyMs);
            return Result::Failure(ErrorKind::Timeout);
        }
        if (!result.ok()) {
            if (result.kind == ErrorKind::ConnectionLost) {
                mOpenFailure = "Connection to " + Where(mParams) + " closed before the greeting";
            } else if (result.kind == ErrorKind::BadReply) {
                mOpenFailure = "Unreadable greeting from " + Where(mParams);
            }
            return result;
        }
        if (r.code / 100 != 1) break;
    }
    if (r.code / 100 == 2) return Result::Success();
    mOpenFailure =
        "Server " + Where(mParams) + " refused the connection: " + WithoutLineEnd(r.text);
    return Result::Refused(r.code, r.text);
}

Result ControlConnection::login() {
    Reply r;
    const TlsMode mode = mParams.tls.mode;
    if (mode == TlsMode::Auto || mode == TlsMode::Require) {
        if (Result result = command("AUTH TLS", r); !result.ok()) return result;
        if (r.code == 234) {
            if (Result result = startTls(); !result.ok()) return result;
        } else if (mode == TlsMode::Require || !mParams.tls.pin.empty()) {
            // A pinned server spoke TLS before: one that no longer does may be an attacker
            // who strips it. Never fall back to plain here.
            return Result::Failure(ErrorKind::TlsNotOffered, "AUTH TLS: " + ReplyDetail(r.text));
        }
    }
    if (Result result = command("USER " + mParams.user, r); !result.ok()) return result;
    if (r.code / 100 == 3) {
        if (Result result = command("PASS " + mParams.password, r); !result.ok()) return result;
    }
    if (r.code / 100 != 2) {
        // A 4xx (too many users, try later) is not the server saying no to this login.
        mLoginRefused = r.code / 100 == 5;
        return Result::Refused(r.code, r.text);
    }
    std::string login = r.text;
    if (mTls) {
        // The data goes over TLS too, or not at all.
        for (const char* line : {"PBSZ 0", "PROT P"}) {
            Reply p;
            if (Result result = command(line, p); !result.ok()) return result;
            if (p.code / 100 != 2) {
                return Result::Failure(ErrorKind::TlsNotOffered,
                                       std::string(line) + ": " + ReplyDetail(p.text));
            }
        }
        mTlsOutcome.used = true;
        // As a browser remembers a site that used HTTPS: a reopened session must use TLS
        // again, with the certificate it accepted now.
        if (mParams.tls.mode == TlsMode::Auto) mParams.tls.mode = TlsMode::Require;
        if (mTlsOutcome.acceptance == TlsAcceptance::PinnedNow) {
            mParams.tls.pin = mTlsOutcome.fingerprint;
        }
    }
    Reply feat;
    mMlsd = mSize = mRestStream = false;
    if (Result result = command("FEAT", feat); !result.ok()) return result;
    if (feat.code == 211) {
        // A feature line is " MLST facts..."; MLSD comes with MLST (RFC 3659).
        mMlsd = feat.text.find("\n MLST") != std::string::npos ||
                feat.text.find("\n MLSD") != std::string::npos;
        mSize = feat.text.find("\n SIZE\r") != std::string::npos;
        mRestStream = feat.text.find("\n REST STREAM") != std::string::npos;
    }
    mLastReply = hidePassword(login);  // the login reply, not FEAT's, is what callers read
    return Result::Success();
}

void ControlConnection::setWaitHook(net::WaitHook hook) {
    mWaitHook = std::move(hook);
    if (mStream) mStream->setWaitHook(mWaitHook);
}

void ControlConnection::close() {
    if (mStream && mStream->isOpen() && !mBroken) {
        Reply r;
        if (mStream->sendAll("QUIT\r\n", 6, kQuitWaitMs) == net::IoStatus::Ok) {
            readReply(r, kQuitWaitMs);
        }
    }
    closeStream();
    mBroken = false;
}

Result ControlConnection::startTls() {
    // Bytes behind the reply to AUTH TLS would be read as if they had come over TLS.
    if (mParams.tls.mode != TlsMode::Implicit && mStream->readable(0)) {
        return Result::Failure(ErrorKind::TlsHandshake,
                               "the server sent more than its reply to AUTH TLS");
    }
    std::string error;
    if (!mTlsContext) mTlsContext = net::TlsContext::Create(mParams.tls.caFile, error);
    if (!mTlsContext) return Result::Failure(ErrorKind::TlsHandshake, error);
    // Until now the stream was the plain socket that connect() made.
    std::unique_ptr<net::Socket> plain(static_cast<net::Socket*>(mStream.release()));
    auto tls = std::make_unique<net::TlsStream>(mTlsContext, std::move(plain));
    tls->setWaitHook(mWaitHook);
    const net::IoStatus s = tls->handshake(tlsName(), nullptr, GetTimeouts().replyMs);
    mTls = tls.get();
    mStream = std::move(tls);
    // Stopped by the host: no verdict on the server.
    if (s == net::IoStatus::Cancelled) {
        mBroken = true;
        return ResultOf(s);
    }
    if (s != net::IoStatus::Ok) {
        mBroken = true;
        mTlsOutcome.acceptance = TlsAcceptance::Rejected;
        mTlsOutcome.failure = mTls->error();
        if (mParams.tls.mode == TlsMode::Implicit &&
            mTls->error().find("wrong version") != std::string::npos) {
            mTlsOutcome.failure += " (does the server speak TLS from the first byte on this port?)";
        }
        return Result::Failure(ErrorKind::TlsHandshake, mTlsOutcome.failure);
    }
    return acceptCertificate(mTls->peer());
}

Result ControlConnection::acceptCertificate(const net::TlsPeer& peer) {
    TlsOutcome& o = mTlsOutcome;
    o.version = peer.version;
    o.cipher = peer.cipher;
    o.subject = peer.subject;
    o.issuer = peer.issuer;
    o.validFrom = peer.validFrom;
    o.validUntil = peer.validUntil;
    o.fingerprint = peer.fingerprint;
    const std::string pin = NormalizeFingerprint(mParams.tls.pin);
    const std::string which =
        " (certificate " + peer.subject + ", SHA-256 " + ColonFingerprint(peer.fingerprint) + ")";
    ErrorKind kind = ErrorKind::None;
    if (peer.verdict == net::TlsVerdict::Verified) {
        o.acceptance = TlsAcceptance::Verified;
    } else if (!mParams.tls.pin.empty()) {
        if (!peer.fingerprint.empty() && pin == peer.fingerprint) {
            o.acceptance = TlsAcceptance::Pinned;
        } else {
            kind = ErrorKind::TlsPinMismatch;
            o.failure = pin.empty()
                            ? "the configured pin is not a SHA-256 fingerprint (64 hex digits)"
                            : "the certificate changed: pinned SHA-256 " + ColonFingerprint(pin) +
                                  ", " + peer.verifyText + which;
        }
    } else if (mParams.tls.mode == TlsMode::Auto && !peer.fingerprint.empty()) {
        o.acceptance = TlsAcceptance::PinnedNow;  // trust on first use
    } else {
        kind = peer.verdict == net::TlsVerdict::Expired        ? ErrorKind::TlsCertificateDate
               : peer.verdict == net::TlsVerdict::NameMismatch ? ErrorKind::TlsNameMismatch
                                                               : ErrorKind::TlsUntrusted;
        o.failure = peer.verifyText + which;
    }
    if (kind == ErrorKind::None) return Result::Success();
    o.acceptance = TlsAcceptance::Rejected;
    return Result::Failure(kind, o.failure);
}

Result ControlConnection::protectData(std::unique_ptr<net::Stream>& data) {
    std::unique_ptr<net::Socket> plain(static_cast<net::Socket*>(data.release()));
    auto tls = std::make_unique<net::TlsStream>(mTlsContext, std::move(plain));
    tls->setWaitHook(mWaitHook);
    net::IoStatus s = tls->handshake(tlsName(), mTls, GetTimeouts().dataMs);
    if (s == net::IoStatus::Cancelled) {
        tls->reset();
        mBroken = true;
        return ResultOf(s);
    }
    std::string detail = tls->error();
    if (s == net::IoStatus::Ok && tls->peer().fingerprint != mTls->peer().fingerprint) {
        s = net::IoStatus::Error;
        detail = "the data connection presented another certificate (SHA-256 " +
                 ColonFingerprint(tls->peer().fingerprint) + ")";
    }
    if (s == net::IoStatus::Ok) {
        data = std::move(tls);
        return Result::Success();
    }
    tls->reset();
    // The server answers the transfer it could not make; without that answer the
    // connection is out of step.
    Reply r;
    if (readReply(r, std::min(GetTimeouts().replyMs, kFailureReplyWaitMs)).ok()) {
        detail += " (" + ReplyDetail(r.text) + ")";
    } else {
        mBroken = true;
    }
    return Result::Failure(ErrorKind::TlsData, "data connection: " + detail);
}

Result ControlConnection::ready() {
    const Timeouts t = GetTimeouts();
    if (isOpen() && mStream->readable(0)) {
        // Nothing was asked, yet the server spoke or hung up: a 421 or the end of the stream.
        mBroken = true;
    } else if (isOpen() && std::chrono::steady_clock::now() - mLastUse >=
                               std::chrono::milliseconds(t.idleCheckMs)) {
        Reply r;
        if (!command("NOOP", r).ok() || r.code / 100 != 2) mBroken = true;
    }
    if (isOpen()) return Result::Success();
    // Reopen with the same address, port, login and folder; the mode is in mParams.
    const std::string folder = mDirectory;
    if (Result result = open(mParams); !result.ok()) return result;
    if (!folder.empty()) {
        Reply r;
        if (Result result = expect("CWD " + folder, 2, r); !result.ok()) {
            // Left open, the connection would serve the next call from the login folder.
            closeStream();
            return result;
        }
    }
    mDirectory = folder;
    return Result::Success();
}

Result ControlConnection::readReply(Reply& r, int timeoutMs) {
    r = Reply{};
    if (!mStream) return Result::Failure(ErrorKind::ConnectionLost);
    std::string line;
    int first = 0;
    // One deadline and one size limit for the whole reply, however many lines it has.
    const net::Deadline deadline(timeoutMs);
    for (;;) {
        net::IoStatus s = mStream->receiveLine(line, deadline.msLeft(), kMaxReplyLine);
        if (s != net::IoStatus::Ok) {
            mBroken = true;
            return Result::Failure(s == net::IoStatus::Error ? ErrorKind::BadReply : KindOf(s));
        }
        if (r.text.size() + line.size() > kMaxReply) {
            mBroken = true;
            return Result::Failure(ErrorKind::BadReply);
        }
        r.text += line;
        r.text += "\r\n";
        int code = 0;
        bool numbered = ReplyCode(line, code);
        if (first == 0) {
            if (!numbered) {
                mBroken = true;
                return Result::Failure(ErrorKind::BadReply);
            }
            first = code;
            if (line.size() <= 3 || line[3] != '-') break;
        } else if (numbered && code == first && (line.size() == 3 || line[3] == ' ')) {
            break;
        }
    }
    r.code = first;
    mLastUse = std::chrono::steady_clock::now();
    if (r.code == 421) mBroken = true;  // the server is closing the connection
    mLastReply = hidePassword(r.text);
    return Result::Success();
}

Result ControlConnection::command(std::string_view line, Reply& r) {
    if (HasControlCharacters(line)) return Result::Failure(ErrorKind::InvalidText);
    if (!isOpen()) return Result::Failure(ErrorKind::ConnectionLost);
    std::string wire(line);
    wire += "\r\n";
    const Timeouts t = GetTimeouts();
    net::IoStatus s = mStream->sendAll(wire.data(), wire.size(), t.replyMs);
    if (s != net::IoStatus::Ok) {
        mBroken = true;
        return ResultOf(s);
    }
    return readReply(r, t.replyMs);
}

Result ControlConnection::expect(std::string_view line, int want, Reply& r) {
    if (Result result = command(line, r); !result.ok()) return result;
    return r.code / 100 == want ? Result::Success() : Result::Refused(r.code, r.text);
}

Result ControlConnection::setType(char type) {
    if (mType == type) return Result::Success();
    Reply r;
    if (Result result = expect(std::string("TYPE ") + type, 2, r); !result.ok()) return result;
    mType = type;
    return Result::Success();
}

Result ControlConnection::passiveData(std::unique_ptr<net::Stream>& data) {
    Reply r;
    uint16_t port = 0;
    bool havePort = false;
    if (!mEpsvRefused) {
        if (Result result = command("EPSV", r); !result.ok()) return result;
        if (r.code == 229) {
            if (!ParseEpsv(r.text, port)) return Result::Failure(ErrorKind::BadReply);
            havePort = true;
        } else if (r.code / 100 == 5) {
            mEpsvRefused = true;
        } else {
            return Result::Refused(r.code, r.text);
        }
    }
    if (!havePort) {
        if (Result result = expect("PASV", 2, r); !result.ok()) return result;
        if (!ParsePasv(r.text, port)) return Result::Failure(ErrorKind::BadReply);
    }
    // Always the control connection's peer: the host in a PASV reply is not trusted.
    net::Address target = mPeer;
    target.setPort(port);
    auto socket = std::make_unique<net::Socket>();
    socket->setWaitHook(mWaitHook);
    const net::IoStatus s = socket->connect(target, GetTimeouts().connectMs);
    if (s != net::IoStatus::Ok) return ResultOf(s);
    data = std::move(socket);
    return Result::Success();
}

Result ControlConnection::activeData(net::Listener& listener) {
    net::Address local;
    if (!mStream->localAddress(local)) return Result::Failure(ErrorKind::ConnectionLost);
    local.setPort(0);
    if (listener.listen(local) != net::IoStatus::Ok || !listener.localAddress(local)) {
        return Result::Failure(ErrorKind::CannotConnect);
    }
    Reply r;
    if (!mEprtRefused) {
        std::string eprt = "EPRT |" + std::string(local.isIpv6() ? "2" : "1") + "|" + local.host() +
                           "|" + std::to_string(local.port()) + "|";
        if (Result result = command(eprt, r); !result.ok()) return result;
        if (r.code / 100 == 2) return Result::Success();
        if (r.code / 100 != 5 || local.isIpv6()) return Result::Refused(r.code, r.text);
        mEprtRefused = true;
    }
    std::string host = local.host();
    for (auto& c : host) {
        if (c == '.') c = ',';
    }
    const std::string port = "PORT " + host + "," + std::to_string(local.port() / 256) + "," +
                             std::to_string(local.port() % 256);
    return expect(port, 2, r);
}

Result ControlConnection::acceptFromPeer(net::Listener& listener,
                                         std::unique_ptr<net::Stream>& data) {
    const net::Deadline deadline(GetTimeouts().dataMs);
    const std::string server = mPeer.host();
    auto socket = std::make_unique<net::Socket>();
    for (;;) {
        const net::IoStatus s = listener.accept(deadline.msLeft(), *socket, mWaitHook);
        if (s != net::IoStatus::Ok) return ResultOf(s);
        socket->setWaitHook(mWaitHook);
        net::Address from;
        // Anyone who can reach the port may knock; only the server gets the file.
        if (socket->peerAddress(from) && from.host() == server) {
            data = std::move(socket);
            return Result::Success();
        }
        socket->reset();
    }
}

Result ControlConnection::openData(std::string_view command, std::unique_ptr<net::Stream>& data,
                                   bool& completed) {
    completed = false;
    if (data) data->close();
    net::Listener listener;
    Result result = mParams.passive ? passiveData(data) : activeData(listener);
    if (!result.ok()) return result;
    Reply r;
    if (result = this->command(command, r); !result.ok()) return result;
    if (r.code / 100 == 2) {
        completed = true;
        if (data) data->close();
        return Result::Success();
    }
    if (r.code / 100 != 1) {
        if (data) data->close();
        return Result::Refused(r.code, r.text);
    }
    if (!mParams.passive) {
        result = acceptFromPeer(listener, data);
        if (!result.ok()) {
            // The server holds a transfer we cannot take: this connection is out of step.
            mBroken = true;
            return result;
        }
    }
    // TLS on the data connection starts once the server has taken the command: servers
    // begin their side of the handshake only then.
    if (mTls) return protectData(data);
    return Result::Success();
}

}  // namespace ftp
