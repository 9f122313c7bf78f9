#include "ftp/FtpControl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ftp/ErrorText.h"
#include "ftp/FtpLayer.h"
#include "ftp/LastError.h"

namespace inet {
namespace {

constexpr size_t kMaxReplyLine = 8192;
constexpr size_t kMaxReply = 256 * 1024;  // a server that never ends its reply is cut here
constexpr int kQuitWaitMs = 2000;

using SteadyClock = std::chrono::steady_clock;

int MsLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

uint32_t CodeOf(net::IoStatus s) {
    switch (s) {
        case net::IoStatus::Ok:
            return 0;
        case net::IoStatus::Timeout:
            return kErrorTimeout;
        case net::IoStatus::Refused:
            return kErrorCannotConnect;
        case net::IoStatus::Unresolved:
            return kErrorNameNotResolved;
        case net::IoStatus::Closed:
        case net::IoStatus::Error:
            break;
    }
    return kErrorConnectionAborted;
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

// Replaces PASSWORD in the text of each reply line (the code is left alone): a server may
// quote the refused command, and its reply travels on into messages and ctl output.
void HidePassword(std::string& text, const std::string& password) {
    if (password.empty()) return;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        for (size_t at = text.find(password, std::min(lineStart + 4, lineEnd));
             at != std::string::npos && at + password.size() <= lineEnd;
             at = text.find(password, at + 8)) {
            text.replace(at, password.size(), "********");
            lineEnd = lineEnd + 8 - password.size();
        }
        lineStart = lineEnd + 1;
    }
}

}  // namespace

bool HasControlCharacters(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

uint32_t FtpControl::Open(const LoginParams& params) {
    mParams = params;
    mType = 0;
    mEpsvRefused = mEprtRefused = false;
    uint32_t err = Connect();
    if (err == 0) err = Login();
    if (err != 0) mSocket.close();
    return err;
}

uint32_t FtpControl::Connect() {
    mSocket.close();
    mBroken = false;
    std::vector<net::Address> addresses;
    const Timeouts t = GetTimeouts();
    net::IoStatus s = net::Resolve(mParams.host, mParams.port, t.resolveMs, addresses);
    // A name that the resolver could not give in time is as unresolved as an unknown one.
    if (s == net::IoStatus::Timeout) return kErrorNameNotResolved;
    if (s != net::IoStatus::Ok) return CodeOf(s);
    for (const auto& a : addresses) {
        s = net::Socket::Connect(a, t.connectMs, mSocket);
        if (s == net::IoStatus::Ok) {
            mPeer = a;
            break;
        }
    }
    if (s != net::IoStatus::Ok) return CodeOf(s);
    mLastUse = std::chrono::steady_clock::now();
    // Preliminary 1xx greetings ("120 ready in n minutes") share one deadline.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(t.replyMs);
    Reply r;
    for (;;) {
        if (uint32_t err = ReadReply(r, MsLeft(deadline))) return err;
        if (r.code / 100 != 1) break;
        if (SteadyClock::now() >= deadline) return kErrorTimeout;
    }
    return r.code / 100 == 2 ? 0 : kErrorExtended;
}

uint32_t FtpControl::Login() {
    Reply r;
    if (uint32_t err = Command("USER " + mParams.user, r)) return err;
    if (r.code / 100 == 3) {
        if (uint32_t err = Command("PASS " + mParams.password, r)) return err;
        HidePassword(r.text, mParams.password);
        NoteResponse(r.text);
    }
    if (r.code / 100 != 2) return kErrorExtended;
    std::string login = r.text;
    Reply feat;
    mMlsd = false;
    if (uint32_t err = Command("FEAT", feat)) return err;
    if (feat.code == 211) {
        // A feature line is " MLST facts..."; MLSD comes with MLST (RFC 3659).
        mMlsd = feat.text.find("\n MLST") != std::string::npos ||
                feat.text.find("\n MLSD") != std::string::npos;
    }
    NoteResponse(std::move(login));  // the login reply, not FEAT's, is what callers read
    return 0;
}

void FtpControl::Close() {
    if (mSocket.valid() && !mBroken) {
        Reply r;
        if (mSocket.SendAll("QUIT\r\n", 6, kQuitWaitMs) == net::IoStatus::Ok) {
            ReadReply(r, kQuitWaitMs);
        }
    }
    mSocket.close();
    mBroken = false;
}

uint32_t FtpControl::Ready() {
    const Timeouts t = GetTimeouts();
    if (IsOpen() && mSocket.Readable(0)) {
        // Nothing was asked, yet the server spoke or hung up: a 421 or the end of the stream.
        mBroken = true;
    } else if (IsOpen() && std::chrono::steady_clock::now() - mLastUse >=
                               std::chrono::milliseconds(t.idleCheckMs)) {
        Reply r;
        if (Command("NOOP", r) != 0 || r.code / 100 != 2) mBroken = true;
    }
    if (IsOpen()) return 0;
    // Reopen with the same address, port, login and folder; the mode is in mParams.
    const std::string folder = mDirectory;
    if (uint32_t err = Open(mParams)) return err;
    if (!folder.empty()) {
        Reply r;
        if (uint32_t err = Expect("CWD " + folder, 2, r)) {
            // Left open, the connection would serve the next call from the login folder.
            mSocket.close();
            return err;
        }
    }
    mDirectory = folder;
    return 0;
}

uint32_t FtpControl::ReadReply(Reply& r, int timeoutMs) {
    r = Reply{};
    std::string line;
    int first = 0;
    // One deadline and one size limit for the whole reply, however many lines it has.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        net::IoStatus s = mSocket.RecvLine(line, MsLeft(deadline), kMaxReplyLine);
        if (s != net::IoStatus::Ok) {
            mBroken = true;
            return s == net::IoStatus::Error ? kErrorInvalidResponse : CodeOf(s);
        }
        if (r.text.size() + line.size() > kMaxReply) {
            mBroken = true;
            return kErrorInvalidResponse;
        }
        r.text += line;
        r.text += "\r\n";
        int code = 0;
        bool numbered = ReplyCode(line, code);
        if (first == 0) {
            if (!numbered) {
                mBroken = true;
                return kErrorInvalidResponse;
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
    NoteResponse(r.text);
    return 0;
}

uint32_t FtpControl::Command(std::string_view line, Reply& r) {
    if (HasControlCharacters(line)) return kErrorInvalidParameter;
    if (!IsOpen()) return kErrorConnectionAborted;
    std::string wire(line);
    wire += "\r\n";
    const Timeouts t = GetTimeouts();
    net::IoStatus s = mSocket.SendAll(wire.data(), wire.size(), t.replyMs);
    if (s != net::IoStatus::Ok) {
        mBroken = true;
        return CodeOf(s);
    }
    return ReadReply(r, t.replyMs);
}

uint32_t FtpControl::Expect(std::string_view line, int want, Reply& r) {
    if (uint32_t err = Command(line, r)) return err;
    return r.code / 100 == want ? 0 : kErrorExtended;
}

uint32_t FtpControl::SetType(char type) {
    if (mType == type) return 0;
    Reply r;
    if (uint32_t err = Expect(std::string("TYPE ") + type, 2, r)) return err;
    mType = type;
    return 0;
}

uint32_t FtpControl::PassiveData(net::Socket& data) {
    Reply r;
    uint16_t port = 0;
    bool havePort = false;
    if (!mEpsvRefused) {
        if (uint32_t err = Command("EPSV", r)) return err;
        if (r.code == 229) {
            if (!ParseEpsv(r.text, port)) return kErrorInvalidResponse;
            havePort = true;
        } else if (r.code / 100 == 5) {
            mEpsvRefused = true;
        } else {
            return kErrorExtended;
        }
    }
    if (!havePort) {
        if (uint32_t err = Expect("PASV", 2, r)) return err;
        if (!ParsePasv(r.text, port)) return kErrorInvalidResponse;
    }
    // Always the control connection's peer: the host in a PASV reply is not trusted.
    net::Address target = mPeer;
    target.setPort(port);
    return CodeOf(net::Socket::Connect(target, GetTimeouts().connectMs, data));
}

uint32_t FtpControl::ActiveData(net::Socket& listener) {
    net::Address local;
    if (!mSocket.localAddress(local)) return kErrorConnectionAborted;
    local.setPort(0);
    if (net::Socket::Listen(local, listener) != net::IoStatus::Ok ||
        !listener.localAddress(local)) {
        return kErrorCannotConnect;
    }
    Reply r;
    if (!mEprtRefused) {
        std::string eprt = "EPRT |" + std::string(local.isIpv6() ? "2" : "1") + "|" + local.host() +
                           "|" + std::to_string(local.port()) + "|";
        if (uint32_t err = Command(eprt, r)) return err;
        if (r.code / 100 == 2) return 0;
        if (r.code / 100 != 5 || local.isIpv6()) return kErrorExtended;
        mEprtRefused = true;
    }
    std::string host = local.host();
    for (auto& c : host) {
        if (c == '.') c = ',';
    }
    const std::string port = "PORT " + host + "," + std::to_string(local.port() / 256) + "," +
                             std::to_string(local.port() % 256);
    return Expect(port, 2, r);
}

uint32_t FtpControl::AcceptFromPeer(net::Socket& listener, net::Socket& data) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(GetTimeouts().dataMs);
    const std::string server = mPeer.host();
    for (;;) {
        if (uint32_t err = CodeOf(listener.Accept(MsLeft(deadline), data))) return err;
        net::Address from;
        // Anyone who can reach the port may knock; only the server gets the file.
        if (data.peerAddress(from) && from.host() == server) return 0;
        data.reset();
    }
}

uint32_t FtpControl::OpenData(std::string_view command, net::Socket& data, bool& completed) {
    completed = false;
    net::Socket listener;
    uint32_t err = mParams.passive ? PassiveData(data) : ActiveData(listener);
    if (err != 0) return err;
    Reply r;
    if ((err = Command(command, r)) != 0) return err;
    if (r.code / 100 == 2) {
        completed = true;
        data.close();
        return 0;
    }
    if (r.code / 100 != 1) {
        data.close();
        return kErrorExtended;
    }
    if (!mParams.passive) {
        err = AcceptFromPeer(listener, data);
        if (err != 0) {
            // The server holds a transfer we cannot take: this connection is out of step.
            mBroken = true;
            return err;
        }
    }
    return 0;
}

}  // namespace inet
