#include "ControlConnection.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "Deadline.h"
#include "ReplyText.h"
#include "Socket.h"
#include "Timeouts.h"
#include "TlsStream.h"
#include "ftp/HidePassword.h"
#include "ftp/LogSink.h"

namespace ftp {
namespace {

constexpr size_t kMaxReplyLine = 8192;
constexpr size_t kMaxReply = 256 * 1024;  // a server that never ends its reply is cut here
constexpr int kQuitWaitMs = 2000;
// How long the second of two pipelined NOOPs may come after the first, at least, and in
// round trips of the first.
constexpr int kPipelineProbeFloorMs = 1000;
constexpr int kPipelineProbeRoundTrips = 4;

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

}  // namespace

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

bool HasControlCharacters(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string ControlConnection::hidePassword(std::string_view text) const {
    return HidePassword(text, params_.password);
}

void ControlConnection::closeStream() {
    if (stream_) stream_->close();
}

Result ControlConnection::open(const LoginParams& params) {
    if (params.host != params_.host || params.port != params_.port || params.user != params_.user) {
        pipelining_ = Pipelining::Untried;
        behindDataBroken_ = earlyDataDropped_ = false;
    }
    preparedPort_ = 0;
    behindData_.clear();
    behindDataAnswered_.clear();
    params_ = params;
    tlsOutcome_ = TlsOutcome{};
    tlsContext_.reset();
    loginRefused_ = false;
    type_ = 0;
    epsvRefused_ = eprtRefused_ = false;
    openFailure_.clear();
    Result result = connect();
    if (result.ok()) {
        result = login();
        if (result.refused()) {
            openFailure_ = "Login refused: " + hidePassword(WithoutLineEnd(result.text));
        } else if (result.kind == ErrorKind::Timeout) {
            openFailure_ = "No reply to the login from " + Where(params_) + " within " +
                           Seconds(GetTimeouts().replyMs);
        }
    }
    if (!result.ok()) closeStream();
    return result;
}

Result ControlConnection::connect() {
    closeStream();
    broken_ = false;
    std::vector<net::Address> addresses;
    const Timeouts t = GetTimeouts();
    net::IoStatus s = net::Resolve(params_.host, params_.port, t.resolveMs, addresses, waitHook_);
    // A name that the resolver could not give in time is as unresolved as an unknown one.
    if (s == net::IoStatus::Timeout) s = net::IoStatus::Unresolved;
    if (s != net::IoStatus::Ok) {
        openFailure_ = ConnectFailure(params_, s, t.connectMs);
        return ResultOf(s);
    }
    auto socket = std::make_unique<net::Socket>();
    socket->setWaitHook(waitHook_);
    for (const auto& a : addresses) {
        s = socket->connect(a, t.connectMs);
        if (s == net::IoStatus::Ok) {
            peer_ = a;
            break;
        }
    }
    if (s != net::IoStatus::Ok) {
        openFailure_ = ConnectFailure(params_, s, t.connectMs);
        return ResultOf(s);
    }
    stream_ = std::move(socket);
    tls_ = nullptr;
    lastUse_ = std::chrono::steady_clock::now();
    if (params_.tls.mode == TlsMode::Implicit) {
        if (Result result = startTls(); !result.ok()) return result;
    }
    // Preliminary 1xx greetings ("120 ready in n minutes") share one deadline.
    const net::Deadline deadline(t.replyMs);
    Reply r;
    for (;;) {
        Result result = readReply(r, deadline.msLeft());
        if (result.kind == ErrorKind::Timeout ||
            (result.ok() && r.code / 100 == 1 && deadline.passed())) {
            openFailure_ = "No greeting from " + Where(params_) + " within " + Seconds(t.replyMs);
            return Result::Failure(ErrorKind::Timeout);
        }
        if (!result.ok()) {
            if (result.kind == ErrorKind::ConnectionLost) {
                openFailure_ = "Connection to " + Where(params_) + " closed before the greeting";
            } else if (result.kind == ErrorKind::BadReply) {
                openFailure_ = "Unreadable greeting from " + Where(params_);
            }
            return result;
        }
        if (r.code / 100 != 1) break;
    }
    if (r.code / 100 == 2) return Result::Success();
    openFailure_ = "Server " + Where(params_) +
                   " refused the connection: " + hidePassword(WithoutLineEnd(r.text));
    return Result::Refused(r.code, r.text);
}

std::string ControlConnection::where() const { return params_.host.empty() ? "" : Where(params_); }

void ControlConnection::setWaitHook(net::WaitHook hook) {
    waitHook_ = std::move(hook);
    if (stream_) stream_->setWaitHook(waitHook_);
}

void ControlConnection::close() {
    if (stream_ && stream_->isOpen() && !broken_) {
        Reply r;
        if (stream_->sendAll("QUIT\r\n", 6, kQuitWaitMs) == net::IoStatus::Ok) {
            readReply(r, kQuitWaitMs);
        }
    }
    closeStream();
    broken_ = false;
}

Result ControlConnection::ready() {
    const Timeouts t = GetTimeouts();
    if (isOpen() && stream_->readable(0)) {
        // Nothing was asked, yet the server spoke or hung up: a 421 or the end of the stream.
        broken_ = true;
    } else if (isOpen() && std::chrono::steady_clock::now() - lastUse_ >=
                               std::chrono::milliseconds(t.idleCheckMs)) {
        Reply r;
        if (!command("NOOP", r).ok() || r.code / 100 != 2) broken_ = true;
    }
    if (isOpen()) return Result::Success();
    // Reopen with the same address, port, login and folder; the mode is in params_.
    const std::string folder = directory_;
    if (Result result = open(params_); !result.ok()) return result;
    if (!folder.empty()) {
        Reply r;
        if (Result result = expect("CWD " + folder, 2, r); !result.ok()) {
            // Left open, the connection would serve the next call from the login folder.
            closeStream();
            return result;
        }
    }
    directory_ = folder;
    return Result::Success();
}

Result ControlConnection::readReply(Reply& r, int timeoutMs) {
    r = Reply{};
    if (!stream_) return Result::Failure(ErrorKind::ConnectionLost);
    std::string line;
    int first = 0;
    // One deadline and one size limit for the whole reply, however many lines it has.
    const net::Deadline deadline(timeoutMs);
    for (;;) {
        net::IoStatus s = stream_->receiveLine(line, deadline.msLeft(), kMaxReplyLine);
        if (s != net::IoStatus::Ok) {
            broken_ = true;
            return Result::Failure(s == net::IoStatus::Error ? ErrorKind::BadReply : KindOf(s));
        }
        if (r.text.size() + line.size() > kMaxReply) {
            broken_ = true;
            return Result::Failure(ErrorKind::BadReply);
        }
        r.text += line;
        r.text += "\r\n";
        int code = 0;
        bool numbered = ReplyCode(line, code);
        if (first == 0) {
            if (!numbered) {
                broken_ = true;
                return Result::Failure(ErrorKind::BadReply);
            }
            first = code;
            if (line.size() <= 3 || line[3] != '-') break;
        } else if (numbered && code == first && (line.size() == 3 || line[3] == ' ')) {
            break;
        }
    }
    r.code = first;
    lastUse_ = std::chrono::steady_clock::now();
    if (r.code == 421) broken_ = true;  // the server is closing the connection
    lastReply_ = hidePassword(r.text);
    return Result::Success();
}

Result ControlConnection::readReplyAfterData(Reply& r, const std::function<size_t()>& queued,
                                             net::Stream* sentEarly) {
    const Timeouts t = GetTimeouts();
    size_t before = queued();
    net::Deadline deadline(before > 0 ? t.dataMs : t.replyMs);
    std::optional<net::Deadline> afterEnd;
    for (;;) {
        if (!isOpen()) return Result::Failure(ErrorKind::ConnectionLost);
        if (sentEarly && !afterEnd && sentEarly->readable(0)) afterEnd.emplace(droppedDataWaitMs());
        if (afterEnd && afterEnd->passed()) {
            earlyDataDropped();
            return Result::Failure(ErrorKind::ConnectionLost);
        }
        if (stream_->readable(std::min(net::kWaitSliceMs, deadline.msLeft()))) {
            Result result = readReply(r, t.replyMs);
            if (result.ok() && !behindData_.empty()) readReplyBehindData(r);
            return result;
        }
        if (waitHook_ && waitHook_()) {
            broken_ = true;  // the reply may still come, and be taken for the next one's
            return Result::Failure(ErrorKind::Cancelled);
        }
        if (const size_t now = queued(); now < before) {
            before = now;
            deadline = net::Deadline(now > 0 ? t.dataMs : t.replyMs);
        } else if (deadline.passed()) {
            broken_ = true;
            return Result::Failure(ErrorKind::Timeout);
        }
    }
}

Result ControlConnection::command(std::string_view line, Reply& r) {
    if (HasControlCharacters(line)) return Result::Failure(ErrorKind::InvalidText);
    if (!isOpen()) return Result::Failure(ErrorKind::ConnectionLost);
    behindDataAnswered_.clear();
    std::string wire(line);
    wire += "\r\n";
    const Timeouts t = GetTimeouts();
    net::IoStatus s = stream_->sendAll(wire.data(), wire.size(), t.replyMs);
    if (s != net::IoStatus::Ok) {
        broken_ = true;
        return ResultOf(s);
    }
    return readReply(r, t.replyMs);
}

Result ControlConnection::expect(std::string_view line, int want, Reply& r) {
    if (Result result = command(line, r); !result.ok()) return result;
    return r.code / 100 == want ? Result::Success() : Result::Refused(r.code, r.text);
}

Result ControlConnection::sendLines(const std::string& lines) {
    if (!isOpen()) return Result::Failure(ErrorKind::ConnectionLost);
    const net::IoStatus s = stream_->sendAll(lines.data(), lines.size(), GetTimeouts().replyMs);
    if (s == net::IoStatus::Ok) return Result::Success();
    broken_ = true;
    return ResultOf(s);
}

Result ControlConnection::tryPipelining() {
    const auto sent = std::chrono::steady_clock::now();
    if (Result result = sendLines("NOOP\r\nNOOP\r\n"); !result.ok()) return result;
    Reply r;
    if (Result result = readReply(r, GetTimeouts().replyMs); !result.ok()) return result;
    probeRoundTrip_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    if (readReply(r, pipelinedWaitMs()).ok()) {
        pipelining_ = Pipelining::Works;
        return Result::Success();
    }
    // The second NOOP was lost (or is late, and would be taken for the next reply): a new
    // connection for lock-step.
    pipelining_ = Pipelining::Broken;
    broken_ = true;
    return ready();
}

int ControlConnection::droppedDataWaitMs() const { return 2 * pipelinedWaitMs(); }

int ControlConnection::pipelinedWaitMs() const {
    return std::min(GetTimeouts().replyMs,
                    std::max(kPipelineProbeFloorMs,
                             kPipelineProbeRoundTrips * static_cast<int>(probeRoundTrip_.count())));
}

bool ControlConnection::sendBehindData(std::string_view line) {
    behindData_.clear();
    behindDataAnswered_.clear();
    if (pipelining_ != Pipelining::Works || behindDataBroken_ || HasControlCharacters(line)) {
        return false;
    }
    // Failing, the connection is broken: the verdict's read fails as well.
    if (!sendLines(std::string(line) + "\r\n").ok()) return false;
    behindData_ = line;
    return true;
}

void ControlConnection::readReplyBehindData(Reply& verdict) {
    const std::string line = std::exchange(behindData_, {});
    Reply other;
    if (Result result = readReply(other, pipelinedWaitMs()); !result.ok()) {
        // Not answered in time: dropped, or late and out of step. The connection is broken
        // either way; the verdict stands.
        if (result.kind == ErrorKind::Timeout) distrustRepliesBehindData();
        return;
    }
    // The verdict of an upload is a 226 or 250, or a refusal; a SIZE is answered 213.
    const auto success = [](int code) { return code == 226 || code == 250; };
    if (verdict.code == 213 || (!success(verdict.code) && success(other.code))) {
        // Answered while the upload ran: its answer may be of a part of the file.
        std::swap(verdict, other);
        lastReply_ = hidePassword(verdict.text);
        distrustRepliesBehindData();
        return;
    }
    if (success(verdict.code)) {
        behindDataAnswered_ = line;
        behindDataReply_ = std::move(other);
    }
    lastReply_ = hidePassword(verdict.text);
}

bool ControlConnection::takeReplyBehindData(std::string_view line, Reply& r) {
    if (behindDataAnswered_.empty() || behindDataAnswered_ != line) return false;
    behindDataAnswered_.clear();
    r = std::move(behindDataReply_);
    return true;
}

void ControlConnection::distrustRepliesBehindData() {
    if (!std::exchange(behindDataBroken_, true)) {
        Log("Server answered a command sent behind an upload's data early or wrongly: sent "
            "after the upload's reply for this session");
    }
}

void ControlConnection::earlyDataDropped() {
    broken_ = true;  // the server still waits for data to the command
    if (!std::exchange(earlyDataDropped_, true)) {
        Log("Server dropped an upload's data sent before its reply to the command: sent "
            "after that reply for this session");
    }
}

Result ControlConnection::sequence(const std::vector<Step>& steps, std::vector<Reply>& replies,
                                   bool prepareData) {
    replies.clear();
    behindDataAnswered_.clear();
    for (const Step& step : steps) {
        if (HasControlCharacters(step.line)) return Result::Failure(ErrorKind::InvalidText);
    }
    if (!isOpen()) return Result::Failure(ErrorKind::ConnectionLost);
    if (steps.size() > 1 && pipelining_ == Pipelining::Untried) {
        if (Result result = tryPipelining(); !result.ok()) return result;
    }
    if (steps.size() > 1 && pipelining_ == Pipelining::Works) {
        const bool withEpsv = prepareData && params_.passive && !epsvRefused_;
        std::string wire;
        for (const Step& step : steps) wire += step.line + "\r\n";
        if (withEpsv) wire += "EPSV\r\n";
        preparedPort_ = 0;
        if (Result result = sendLines(wire); !result.ok()) return result;
        for (size_t i = 0; i < steps.size(); ++i) {
            Reply r;
            if (Result result = readReply(r, GetTimeouts().replyMs); !result.ok()) return result;
            replies.push_back(std::move(r));
        }
        if (withEpsv) {
            Reply r;
            if (Result result = readReply(r, GetTimeouts().replyMs); !result.ok()) return result;
            takePreparedEpsv(r);
        }
        return Result::Success();
    }
    for (const Step& step : steps) {
        Reply r;
        if (Result result = command(step.line, r); !result.ok()) return result;
        const bool goOn = r.code / 100 == step.want;
        replies.push_back(std::move(r));
        if (!goOn) break;
    }
    return Result::Success();
}

Result ControlConnection::setType(char type) {
    if (type_ == type) return Result::Success();
    Reply r;
    if (Result result = expect(std::string("TYPE ") + type, 2, r); !result.ok()) return result;
    type_ = type;
    return Result::Success();
}

}  // namespace ftp
