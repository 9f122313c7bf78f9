// The control connection against scripted servers: replies split across reads, lines that
// only look like the end of a reply, garbage, endless lines and endless replies, and a
// name server that never answers. Each case runs in a child process with a deadline, so
// a client that hangs fails the test instead of stalling the suite.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>

#include "FtpTestSupport.h"
#include "ftp/Timeouts.h"

namespace ftptest {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs BODY in a child process and returns the text it produced, or nothing when it did
// not finish within LIMIT (the child is then killed).
std::optional<std::string> RunBounded(const std::function<std::string()>& body,
                                      std::chrono::seconds limit) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        const std::string out = body();
        const ssize_t ignored = write(pipeFds[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    std::string out;
    bool finished = false;
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) {
            finished = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (!finished) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!finished) return std::nullopt;
    return out;
}

bool Sent(const FtpServer& server, const std::string& line) {
    for (const auto& c : server.commands()) {
        if (c == line) return true;
    }
    return false;
}

class ProtocolTest : public FtpClientTest {};

TEST_F(ProtocolTest, GreetingsFromScriptedServers) {
    const std::string timedOut = "No greeting from 127.0.0.1:PORT within 1 s";
    const std::string invalid = "Unreadable greeting from 127.0.0.1:PORT";
    // The greeting was read; these servers then never answer USER.
    const std::string loginTimedOut = "No reply to the login from 127.0.0.1:PORT within 1 s";
    struct Row {
        const char* what;
        std::vector<std::string> chunks;
        const char* endless;
        std::string message;
        bool greetingAccepted;  // the client went on to send USER
    };
    const std::vector<Row> rows = {
        {"split across reads",
         {"22", "0-Wel", "come\\r", "\\n220 re", "ady\\r\\n"},
         nullptr,
         loginTimedOut,
         true},
        {"lines that only look like the end",
         {"220-first\\r\\n220x no\\r\\n2201 no\\r\\n230 other code\\r\\n 220 indented\\r\\n"
          "220-still going\\r\\n220 end\\r\\n"},
         nullptr,
         loginTimedOut,
         true},
        {"bare LF line ends", {"220-a\\n220 b\\n"}, nullptr, loginTimedOut, true},
        {"garbage", {"HTTP/1.1 400 Bad Request\\r\\n\\r\\n"}, nullptr, invalid, false},
        {"a code of no reply class", {"999 what\\r\\n"}, nullptr, invalid, false},
        {"an endless line", {"220 "}, "x", invalid, false},
        {"an endless multi-line reply", {"220-hello\\r\\n"}, "220-more\\r\\n", invalid, false},
        {"endless preliminary replies", {}, "120 wait a moment\\r\\n", timedOut, false},
        // The 8 KiB line limit, however the bytes arrive: a longer line with its end in the
        // same read, and a line of exactly 8 KiB whose LF comes after its CR.
        {"a line over 8 KiB in one piece",
         {"220-" + std::string(9000, 'x') + "\\r\\n220 ok\\r\\n"},
         nullptr,
         invalid,
         false},
        // The password is "p": hidden in the greeting that refuses, as in any server text.
        {"a refusing greeting that quotes the password",
         {"421 busy, p\\r\\n"},
         nullptr,
         "Server 127.0.0.1:PORT refused the connection: 421 busy, ********",
         false},
        {"a line of exactly 8 KiB, its CR and LF apart",
         {"220 " + std::string(8188, 'x') + "\\r", "\\n"},
         nullptr,
         loginTimedOut,
         true},
    };
    // The split greeting takes about 250 ms to arrive; the deadline leaves room for a
    // loaded machine.
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.replyMs = 1000; });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args;
        for (const auto& c : row.chunks) args.insert(args.end(), {"--raw-chunk", c});
        if (row.endless) args.insert(args.end(), {"--raw-endless", row.endless});
        StartServer(args);
        const auto start = SteadyClock::now();
        const uint16_t port = Port();
        const auto got = RunBounded(
            [port] {
                ftp::Client ftp;
                ftp.SetModePassive();
                return ftp.OpenConnection("127.0.0.1", "u", "p", port) ? std::string("connected")
                                                                       : ftp.GetLastErrorMessage();
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(got) << "the client hung";
        std::string expected = row.message;
        if (const auto at = expected.find("PORT"); at != std::string::npos) {
            expected.replace(at, 4, std::to_string(port));
        }
        EXPECT_EQ(*got, expected);
        EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(4));
        EXPECT_EQ(Sent(*server, "USER u"), row.greetingAccepted);
    }
}

TEST_F(ProtocolTest, NameResolutionIsBounded) {
    // A name server that takes queries and never answers, seen only by a child process
    // with its own view of /etc/resolv.conf.
    std::mt19937 rng(std::random_device{}());
    int dns = -1;
    std::string address;
    for (int attempt = 0; attempt < 50 && dns < 0; ++attempt) {
        address = "127.0.0." + std::to_string(2 + rng() % 250);
        dns = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(dns);
            dns = -1;
        }
    }
    if (dns < 0) GTEST_SKIP() << "no loopback address with a free port 53";
    const std::string conf = Local("resolv.conf");
    WriteFileBytes(conf, "nameserver " + address + "\noptions timeout:10 attempts:3\n");
    const auto got = RunBounded(
        [&]() -> std::string {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
                return "SKIP";
            }
            const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.resolveMs = 300; });
            ftp::Client ftp;
            const auto start = SteadyClock::now();
            const bool ok = ftp.OpenConnection("slow-name.example", "u", "p", 21);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
                    .count();
            return (ok ? std::string("connected") : ftp.GetLastErrorMessage()) + "|" +
                   std::to_string(ms);
        },
        std::chrono::seconds(20));
    close(dns);
    ASSERT_TRUE(got) << "name resolution was not bounded";
    if (*got == "SKIP") GTEST_SKIP() << "no private mount namespace here";
    const size_t bar = got->rfind('|');
    EXPECT_EQ(got->substr(0, bar), "Cannot find the server slow-name.example: unknown host name");
    EXPECT_LT(std::stoi(got->substr(bar + 1)), 2000);
}

}  // namespace
}  // namespace ftptest
