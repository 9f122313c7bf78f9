#include "ControlConnection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "Deadline.h"
#include "ReplyParse.h"
#include "ReplyText.h"
#include "Socket.h"
#include "Timeouts.h"
#include "TlsStream.h"

// The data connections: EPSV falling back to PASV, EPRT falling back to PORT, the
// accept from the server alone, and TLS on each.
namespace ftp {
namespace {

constexpr int kFailureReplyWaitMs = 1000;  // for the reply that explains a failed data connection
// An EPSV sent ahead serves a data connection opened this soon after it: servers close a
// passive port that nobody connects to after a minute or so.
constexpr auto kPreparedPortLife = std::chrono::seconds(10);

}  // namespace

Result ControlConnection::protectData(std::unique_ptr<net::Stream>& data) {
    std::unique_ptr<net::Socket> plain(static_cast<net::Socket*>(data.release()));
    auto tls = std::make_unique<net::TlsStream>(tlsContext_, std::move(plain));
    tls->setWaitHook(waitHook_);
    net::IoStatus s = tls->handshake(tlsName(), tls_, GetTimeouts().dataMs);
    if (s == net::IoStatus::Cancelled) {
        tls->reset();
        broken_ = true;
        return ResultOf(s);
    }
    std::string detail = tls->error();
    if (s == net::IoStatus::Ok && tls->peer().fingerprint != tls_->peer().fingerprint) {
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
        broken_ = true;
    }
    return Result::Failure(ErrorKind::TlsData, "data connection: " + detail);
}

void ControlConnection::takePreparedEpsv(const Reply& r) {
    uint16_t port = 0;
    if (r.code == 229 && ParseEpsv(r.text, port)) {
        preparedPort_ = port;
        preparedAt_ = std::chrono::steady_clock::now();
    } else if (r.code / 100 == 5) {
        epsvRefused_ = true;
    }
}

Result ControlConnection::passiveData(std::unique_ptr<net::Stream>& data) {
    const uint16_t prepared = std::exchange(preparedPort_, 0);
    if (prepared != 0 && std::chrono::steady_clock::now() - preparedAt_ < kPreparedPortLife) {
        net::Address target = peer_;
        target.setPort(prepared);
        auto socket = std::make_unique<net::Socket>();
        socket->setWaitHook(waitHook_);
        if (socket->connect(target, GetTimeouts().connectMs) == net::IoStatus::Ok) {
            data = std::move(socket);
            return Result::Success();
        }
        // Closed meanwhile: a port of its own, asked for now.
    }
    Reply r;
    uint16_t port = 0;
    bool havePort = false;
    if (!epsvRefused_) {
        if (Result result = command("EPSV", r); !result.ok()) return result;
        if (r.code == 229) {
            if (!ParseEpsv(r.text, port)) return Result::Failure(ErrorKind::BadReply);
            havePort = true;
        } else if (r.code / 100 == 5) {
            epsvRefused_ = true;
        } else {
            return Result::Refused(r.code, r.text);
        }
    }
    if (!havePort) {
        if (Result result = expect("PASV", 2, r); !result.ok()) return result;
        if (!ParsePasv(r.text, port)) return Result::Failure(ErrorKind::BadReply);
    }
    // Always the control connection's peer: the host in a PASV reply is not trusted.
    net::Address target = peer_;
    target.setPort(port);
    auto socket = std::make_unique<net::Socket>();
    socket->setWaitHook(waitHook_);
    const net::IoStatus s = socket->connect(target, GetTimeouts().connectMs);
    if (s != net::IoStatus::Ok) return ResultOf(s);
    data = std::move(socket);
    return Result::Success();
}

Result ControlConnection::activeData(net::Listener& listener) {
    net::Address local;
    if (!stream_->localAddress(local)) return Result::Failure(ErrorKind::ConnectionLost);
    local.setPort(0);
    if (listener.listen(local) != net::IoStatus::Ok || !listener.localAddress(local)) {
        return Result::Failure(ErrorKind::CannotConnect);
    }
    Reply r;
    if (!eprtRefused_) {
        std::string eprt = "EPRT |" + std::string(local.isIpv6() ? "2" : "1") + "|" + local.host() +
                           "|" + std::to_string(local.port()) + "|";
        if (Result result = command(eprt, r); !result.ok()) return result;
        if (r.code / 100 == 2) return Result::Success();
        if (r.code / 100 != 5 || local.isIpv6()) return Result::Refused(r.code, r.text);
        eprtRefused_ = true;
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
    const std::string server = peer_.host();
    auto socket = std::make_unique<net::Socket>();
    for (;;) {
        const net::IoStatus s = listener.accept(deadline.msLeft(), *socket, waitHook_);
        if (s != net::IoStatus::Ok) return ResultOf(s);
        socket->setWaitHook(waitHook_);
        net::Address from;
        // Anyone who can reach the port may knock; only the server gets the file.
        if (socket->peerAddress(from) && from.host() == server) {
            data = std::move(socket);
            return Result::Success();
        }
        socket->reset();
    }
}

Result ControlConnection::openDataEarly(std::string_view command,
                                        std::unique_ptr<net::Stream>& data) {
    if (data) data->close();
    if (HasControlCharacters(command)) return Result::Failure(ErrorKind::InvalidText);
    if (Result result = passiveData(data); !result.ok()) return result;
    behindDataAnswered_.clear();
    return sendLines(std::string(command) + "\r\n");
}

Result ControlConnection::readPreliminary(Reply& r, net::Stream& data) {
    const Timeouts t = GetTimeouts();
    const net::Deadline deadline(t.replyMs);
    for (;;) {
        if (!isOpen()) return Result::Failure(ErrorKind::ConnectionLost);
        if (stream_->readable(std::min(net::kWaitSliceMs, deadline.msLeft()))) break;
        if (data.readable(0)) {
            // Nothing comes from the server on an upload's connection but its end. A refusal
            // ends it too, with its reply close behind.
            if (stream_->readable(droppedDataWaitMs())) break;
            earlyDataDropped();
            return Result::Failure(ErrorKind::ConnectionLost);
        }
        if (waitHook_ && waitHook_()) {
            broken_ = true;
            return Result::Failure(ErrorKind::Cancelled);
        }
        if (deadline.passed()) {
            broken_ = true;
            return Result::Failure(ErrorKind::Timeout);
        }
    }
    Result result = readReply(r, t.replyMs);
    // No transfer: what was sent behind the data is answered next.
    if (result.ok() && r.code / 100 != 1 && !behindData_.empty()) readReplyBehindData(r);
    return result;
}

Result ControlConnection::openData(std::string_view command, std::unique_ptr<net::Stream>& data,
                                   bool& completed) {
    completed = false;
    if (data) data->close();
    net::Listener listener;
    Result result = params_.passive ? passiveData(data) : activeData(listener);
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
    if (!params_.passive) {
        result = acceptFromPeer(listener, data);
        if (!result.ok()) {
            // The server holds a transfer we cannot take: this connection is out of step.
            broken_ = true;
            return result;
        }
    }
    // TLS on the data connection starts once the server has taken the command: servers
    // begin their side of the handshake only then.
    if (tls_) return protectData(data);
    return Result::Success();
}

}  // namespace ftp
