#include "ControlConnection.h"

#include <memory>
#include <string>
#include <utility>

#include "ReplyText.h"
#include "Socket.h"
#include "Timeouts.h"
#include "TlsStream.h"

// The login and its TLS policy: AUTH TLS or implicit TLS, the certificate's verdict
// before the password is sent, PBSZ/PROT for the data, the features.
namespace ftp {
namespace {

ErrorKind VerifyFailureKind(net::TlsVerdict verdict) {
    return verdict == net::TlsVerdict::Expired        ? ErrorKind::TlsCertificateDate
           : verdict == net::TlsVerdict::NameMismatch ? ErrorKind::TlsNameMismatch
                                                      : ErrorKind::TlsUntrusted;
}

}  // namespace

Result ControlConnection::login() {
    Reply r;
    const TlsMode mode = params_.tls.mode;
    if (mode == TlsMode::Auto || mode == TlsMode::Require) {
        if (Result result = command("AUTH TLS", r); !result.ok()) return result;
        if (r.code == 234) {
            if (Result result = startTls(); !result.ok()) return result;
        } else if (mode == TlsMode::Require || !params_.tls.pin.empty() ||
                   !params_.tls.caFile.empty()) {
            // A pinned server spoke TLS before, and a CA file says whom to trust over TLS:
            // a server that does not offer it may be an attacker who strips it. Never fall
            // back to plain here.
            return Result::Failure(ErrorKind::TlsNotOffered, "AUTH TLS: " + ReplyDetail(r.text));
        }
    }
    if (Result result = command("USER " + params_.user, r); !result.ok()) return result;
    if (r.code / 100 == 3) {
        if (Result result = command("PASS " + params_.password, r); !result.ok()) return result;
    }
    if (r.code / 100 != 2) {
        // A 4xx (too many users, try later) is not the server saying no to this login.
        loginRefused_ = r.code / 100 == 5;
        return Result::Refused(r.code, r.text);
    }
    std::string login = r.text;
    if (tls_) {
        // The data goes over TLS too, or not at all.
        for (const char* line : {"PBSZ 0", "PROT P"}) {
            Reply p;
            if (Result result = command(line, p); !result.ok()) return result;
            if (p.code / 100 != 2) {
                return Result::Failure(ErrorKind::TlsNotOffered,
                                       std::string(line) + ": " + ReplyDetail(p.text));
            }
        }
        tlsOutcome_.used = true;
        // As a browser remembers a site that used HTTPS: a reopened session must use TLS
        // again, with the certificate it accepted now.
        if (params_.tls.mode == TlsMode::Auto) params_.tls.mode = TlsMode::Require;
        if (tlsOutcome_.acceptance == TlsAcceptance::PinnedNow) {
            params_.tls.pin = tlsOutcome_.fingerprint;
        }
    }
    Reply feat;
    mlsd_ = size_ = restStream_ = false;
    if (Result result = command("FEAT", feat); !result.ok()) return result;
    if (feat.code == 211) {
        // A feature line is " MLST facts..."; MLSD comes with MLST (RFC 3659).
        mlsd_ = feat.text.find("\n MLST") != std::string::npos ||
                feat.text.find("\n MLSD") != std::string::npos;
        size_ = feat.text.find("\n SIZE\r") != std::string::npos;
        restStream_ = feat.text.find("\n REST STREAM") != std::string::npos;
    }
    lastReply_ = hidePassword(login);  // the login reply, not FEAT's, is what callers read
    return Result::Success();
}

Result ControlConnection::startTls() {
    // Bytes behind the reply to AUTH TLS would be read as if they had come over TLS.
    if (params_.tls.mode != TlsMode::Implicit && stream_->readable(0)) {
        return Result::Failure(ErrorKind::TlsHandshake,
                               "the server sent more than its reply to AUTH TLS");
    }
    std::string error;
    if (!tlsContext_) tlsContext_ = net::TlsContext::Create(params_.tls.caFile, error);
    if (!tlsContext_) return Result::Failure(ErrorKind::TlsHandshake, error);
    // Until now the stream was the plain socket that connect() made.
    std::unique_ptr<net::Socket> plain(static_cast<net::Socket*>(stream_.release()));
    auto tls = std::make_unique<net::TlsStream>(tlsContext_, std::move(plain));
    tls->setWaitHook(waitHook_);
    const net::IoStatus s = tls->handshake(tlsName(), nullptr, GetTimeouts().replyMs);
    tls_ = tls.get();
    stream_ = std::move(tls);
    // Stopped by the host: no verdict on the server.
    if (s == net::IoStatus::Cancelled) {
        broken_ = true;
        return ResultOf(s);
    }
    if (s != net::IoStatus::Ok) {
        broken_ = true;
        tlsOutcome_.acceptance = TlsAcceptance::Rejected;
        tlsOutcome_.failure = tls_->error();
        if (params_.tls.mode == TlsMode::Implicit &&
            tls_->error().find("wrong version") != std::string::npos) {
            tlsOutcome_.failure += " (does the server speak TLS from the first byte on this port?)";
        }
        return Result::Failure(ErrorKind::TlsHandshake, tlsOutcome_.failure);
    }
    return acceptCertificate(tls_->peer());
}

Result ControlConnection::acceptCertificate(const net::TlsPeer& peer) {
    TlsOutcome& o = tlsOutcome_;
    o.version = peer.version;
    o.cipher = peer.cipher;
    o.subject = peer.subject;
    o.issuer = peer.issuer;
    o.validFrom = peer.validFrom;
    o.validUntil = peer.validUntil;
    o.fingerprint = peer.fingerprint;
    const std::string pin = NormalizeFingerprint(params_.tls.pin);
    const std::string which =
        " (certificate " + peer.subject + ", SHA-256 " + ColonFingerprint(peer.fingerprint) + ")";
    // A CA file names whom to trust: a certificate it does not vouch for is neither taken
    // by a pin nor pinned on first use.
    const bool byCaFile = !params_.tls.caFile.empty();
    ErrorKind kind = ErrorKind::None;
    if (peer.verdict == net::TlsVerdict::Verified) {
        o.acceptance = TlsAcceptance::Verified;
    } else if (!byCaFile && !params_.tls.pin.empty()) {
        if (!peer.fingerprint.empty() && pin == peer.fingerprint) {
            o.acceptance = TlsAcceptance::Pinned;
        } else {
            kind = ErrorKind::TlsPinMismatch;
            o.failure = pin.empty()
                            ? "the configured pin is not a SHA-256 fingerprint (64 hex digits)"
                            : "the certificate changed: pinned SHA-256 " + ColonFingerprint(pin) +
                                  ", " + peer.verifyText + which;
        }
    } else if (!byCaFile && params_.tls.mode == TlsMode::Auto && !peer.fingerprint.empty()) {
        o.acceptance = TlsAcceptance::PinnedNow;  // trust on first use
    } else {
        kind = VerifyFailureKind(peer.verdict);
        o.failure = peer.verifyText + which;
    }
    if (kind == ErrorKind::None) return Result::Success();
    o.acceptance = TlsAcceptance::Rejected;
    return Result::Failure(kind, o.failure);
}

}  // namespace ftp
