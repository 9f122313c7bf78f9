// The control connection's reply reader, fed through a real loopback connection: a server
// thread sends the input as the greeting and the replies to the login (USER, PASS, FEAT),
// then ends its side. Whatever it sends, the login ends (no wait runs to its timeout), the
// reply kept is a well-formed one within the limits (every line at most 8 KiB and ended by
// CRLF, the same code first and last) and the password appears in no text for people.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ftp/ControlConnection.h"
#include "ftp/Timeouts.h"

namespace {

constexpr const char* kPassword = "pw-Secret9";
constexpr size_t kMaxReplyLine = 8192;

int Listen(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::abort();
    }
    port = ntohs(a.sin_port);
    return fd;
}

// One connection: BYTES, the end of our side, then whatever the client says until it hangs up.
void Serve(int listener, const std::string& bytes) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

void CheckReply(const std::string& text) {
    if (text.empty()) return;
    if (text.size() < 5 || text.compare(text.size() - 2, 2, "\r\n") != 0) std::abort();
    const std::string code = text.substr(0, 3);
    if (code[0] < '1' || code[0] > '5' || code.find_first_not_of("0123456789") != std::string::npos)
        std::abort();
    size_t start = 0, lastStart = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos || end - start > kMaxReplyLine) std::abort();
        lastStart = start;
        start = end + 2;
    }
    const std::string last = text.substr(lastStart, text.size() - 2 - lastStart);
    if (last.compare(0, 3, code) != 0 || (last.size() > 3 && last[3] != ' ')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint16_t port = 0;
    static const int listener = Listen(port);
    static const bool once = [] {
        ftp::Timeouts t;
        // Never reached: the server's end of stream ends every wait first.
        t.resolveMs = t.connectMs = t.replyMs = t.dataMs = 10000;
        ftp::SetTimeouts(t);
        return true;
    }();
    (void)once;

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::thread server(Serve, listener, bytes);
    {
        ftp::ControlConnection c;
        ftp::LoginParams params;
        params.host = "127.0.0.1";
        params.port = port;
        params.user = "fuzz";
        params.password = kPassword;
        params.tls.mode = ftp::TlsMode::Off;
        const ftp::Result result = c.open(params);
        CheckReply(c.lastReply());
        if (result.refused()) CheckReply(result.text);
        if (c.lastReply().find(kPassword) != std::string::npos ||
            c.openFailure().find(kPassword) != std::string::npos) {
            std::abort();
        }
        c.close();
    }
    server.join();
    return 0;
}
