#include "ftp/ControlConnection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "ftp/Deadline.h"
#include "ftp/HidePassword.h"
#include "ftp/Socket.h"
#include "ftp/Timeouts.h"

namespace ftp {
namespace {

constexpr size_t kMaxReplyLine = 8192;
constexpr size_t kMaxReply = 256 * 1024;  // a server that never ends its reply is cut here
constexpr int kQuitWaitMs = 2000;

int CodeOf(net::IoStatus s) {
    switch (s) {
        case net::IoStatus::Ok:
            return 0;
        case net::IoStatus::Timeout:
            return kErrorTimeout;
        case net::IoStatus::Refused:
            return kErrorCannotConnect;
        case net::IoStatus::Unresolved:
            return kErrorNameNotResolved;
        case net::IoStatus::Cancelled:
            return kErrorOperationCancelled;
        case net::IoStatus::Closed:
        case net::IoStatus::Error:
            break;
    }
    return kErrorConnectionAborted;
}

Result ResultOf(net::IoStatus s) { return Result::Failure(CodeOf(s)); }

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
    mLoginRefused = false;
    mType = 0;
    mEpsvRefused = mEprtRefused = false;
    Result result = connect();
    if (result.ok()) result = login();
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
    if (s == net::IoStatus::Timeout) return Result::Failure(kErrorNameNotResolved);
    if (s != net::IoStatus::Ok) return ResultOf(s);
    auto socket = std::make_unique<net::Socket>();
    socket->setWaitHook(mWaitHook);
    for (const auto& a : addresses) {
        s = socket->connect(a, t.connectMs);
        if (s == net::IoStatus::Ok) {
            mPeer = a;
            break;
        }
    }
    if (s != net::IoStatus::Ok) return ResultOf(s);
    mStream = std::move(socket);
    mLastUse = std::chrono::steady_clock::now();
    // Preliminary 1xx greetings ("120 ready in n minutes") share one deadline.
    const net::Deadline deadline(t.replyMs);
    Reply r;
    for (;;) {
        if (Result result = readReply(r, deadline.msLeft()); !result.ok()) return result;
        if (r.code / 100 != 1) break;
        if (deadline.passed()) return Result::Failure(kErrorTimeout);
    }
    return r.code / 100 == 2 ? Result::Success() : Result::Refused(r.text);
}

Result ControlConnection::login() {
    Reply r;
    if (Result result = command("USER " + mParams.user, r); !result.ok()) return result;
    if (r.code / 100 == 3) {
        if (Result result = command("PASS " + mParams.password, r); !result.ok()) return result;
    }
    if (r.code / 100 != 2) {
        // A 4xx (too many users, try later) is not the server saying no to this login.
        mLoginRefused = r.code / 100 == 5;
        return Result::Refused(r.text);
    }
    std::string login = r.text;
    Reply feat;
    mMlsd = false;
    if (Result result = command("FEAT", feat); !result.ok()) return result;
    if (feat.code == 211) {
        // A feature line is " MLST facts..."; MLSD comes with MLST (RFC 3659).
        mMlsd = feat.text.find("\n MLST") != std::string::npos ||
                feat.text.find("\n MLSD") != std::string::npos;
    }
    mLastReply = hidePassword(login);  // the login reply, not FEAT's, is what callers read
    return Result::Success();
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
    if (!mStream) return Result::Failure(kErrorConnectionAborted);
    std::string line;
    int first = 0;
    // One deadline and one size limit for the whole reply, however many lines it has.
    const net::Deadline deadline(timeoutMs);
    for (;;) {
        net::IoStatus s = mStream->receiveLine(line, deadline.msLeft(), kMaxReplyLine);
        if (s != net::IoStatus::Ok) {
            mBroken = true;
            return Result::Failure(s == net::IoStatus::Error ? kErrorInvalidResponse : CodeOf(s));
        }
        if (r.text.size() + line.size() > kMaxReply) {
            mBroken = true;
            return Result::Failure(kErrorInvalidResponse);
        }
        r.text += line;
        r.text += "\r\n";
        int code = 0;
        bool numbered = ReplyCode(line, code);
        if (first == 0) {
            if (!numbered) {
                mBroken = true;
                return Result::Failure(kErrorInvalidResponse);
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
    if (HasControlCharacters(line)) return Result::Failure(kErrorInvalidParameter);
    if (!isOpen()) return Result::Failure(kErrorConnectionAborted);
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
    return r.code / 100 == want ? Result::Success() : Result::Refused(r.text);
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
            if (!ParseEpsv(r.text, port)) return Result::Failure(kErrorInvalidResponse);
            havePort = true;
        } else if (r.code / 100 == 5) {
            mEpsvRefused = true;
        } else {
            return Result::Refused(r.text);
        }
    }
    if (!havePort) {
        if (Result result = expect("PASV", 2, r); !result.ok()) return result;
        if (!ParsePasv(r.text, port)) return Result::Failure(kErrorInvalidResponse);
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
    if (!mStream->localAddress(local)) return Result::Failure(kErrorConnectionAborted);
    local.setPort(0);
    if (listener.listen(local) != net::IoStatus::Ok || !listener.localAddress(local)) {
        return Result::Failure(kErrorCannotConnect);
    }
    Reply r;
    if (!mEprtRefused) {
        std::string eprt = "EPRT |" + std::string(local.isIpv6() ? "2" : "1") + "|" + local.host() +
                           "|" + std::to_string(local.port()) + "|";
        if (Result result = command(eprt, r); !result.ok()) return result;
        if (r.code / 100 == 2) return Result::Success();
        if (r.code / 100 != 5 || local.isIpv6()) return Result::Refused(r.text);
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
        return Result::Refused(r.text);
    }
    if (!mParams.passive) {
        result = acceptFromPeer(listener, data);
        if (!result.ok()) {
            // The server holds a transfer we cannot take: this connection is out of step.
            mBroken = true;
            return result;
        }
    }
    return Result::Success();
}

}  // namespace ftp
