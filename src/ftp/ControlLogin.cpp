#include "ftp/ControlConnection.h"

#include <memory>
#include <string>
#include <utility>

#include "ftp/ReplyText.h"
#include "ftp/Socket.h"
#include "ftp/Timeouts.h"
#include "ftp/TlsStream.h"

// The login and its TLS policy: AUTH TLS or implicit TLS, the certificate's verdict
// before the password is sent, PBSZ/PROT for the data, the features.
namespace ftp {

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

}  // namespace ftp
