// The core's questions to the system: the locale's language, the server's addresses and the UDP
// port probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "courier/Locale.h"
#include "courier/Network.h"
#include "ftp/Address.h"
#include "support/Files.h"
#include "support/RunProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

TEST(SystemDefaultLanguage, MapsTheProcessLocale) {
    constexpr courier::Language kEnglish = courier::Language::English,
                                kSimplified = courier::Language::SimplifiedChinese,
                                kTraditional = courier::Language::TraditionalChinese;
    struct Row {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        courier::Language language;
    };
    const Row rows[] = {
        {"zh_TW.UTF-8", nullptr, nullptr, kTraditional},
        {"zh_HK.UTF-8", nullptr, nullptr, kTraditional},
        {"zh_MO", nullptr, nullptr, kTraditional},
        {"zh_CN.GB2312", nullptr, nullptr, kSimplified},
        {"zh_SG.UTF-8", nullptr, nullptr, kEnglish},
        {"zh_CN@stroke", nullptr, nullptr, kSimplified},
        {"en_US.UTF-8", nullptr, nullptr, kEnglish},
        {"C", nullptr, nullptr, kEnglish},
        {"zh", nullptr, nullptr, kEnglish},
        {"zh_TWN", nullptr, nullptr, kEnglish},
        {"zh_tw.UTF-8", nullptr, nullptr, kEnglish},            // the territory's case counts
        {nullptr, "zh_TW.UTF-8", "en_US.UTF-8", kTraditional},  // LC_MESSAGES before LANG
        {"en_GB.UTF-8", "zh_TW.UTF-8", nullptr, kEnglish},      // LC_ALL before both
        {"", "", "zh_CN.UTF-8", kSimplified},                   // empty counts as unset
        {nullptr, nullptr, nullptr, kEnglish},
    };
    for (const Row& row : rows) {
        const testsupport::ScopedEnv lcAll("LC_ALL", row.lcAll),
            lcMessages("LC_MESSAGES", row.lcMessages), lang("LANG", row.lang);
        EXPECT_EQ(courier::SystemDefaultLanguage(), row.language)
            << (row.lcAll ? row.lcAll : "-") << " " << (row.lcMessages ? row.lcMessages : "-")
            << " " << (row.lang ? row.lang : "-");
    }
}

// The lookup every connect attempt makes (the FTP client's, as ftpcourier-ctl's): IPv6
// addresses are kept, after the IPv4 ones.
TEST(Resolve, KeepsIpv6AddressesAfterTheIpv4Ones) {
    struct Row {
        const char* name;
        net::IoStatus status;
        std::vector<std::string> hosts;
    };
    const Row rows[] = {
        {"10.0.0.7", net::IoStatus::Ok, {"10.0.0.7"}},
        {"127.0.0.1", net::IoStatus::Ok, {"127.0.0.1"}},
        {"::1", net::IoStatus::Ok, {"::1"}},
        {"fe80::1", net::IoStatus::Ok, {"fe80::1"}},
        {"no-such-host.invalid", net::IoStatus::Unresolved, {}},
    };
    for (const Row& row : rows) {
        std::vector<net::Address> found;
        EXPECT_EQ(net::Resolve(row.name, 21, 10000, found), row.status) << row.name;
        std::vector<std::string> hosts;
        for (const net::Address& a : found) hosts.push_back(a.host());
        EXPECT_EQ(hosts, row.hosts) << row.name;
    }
    // A name with both kinds: whatever order the resolver gives, IPv4 comes first.
    std::vector<net::Address> found;
    ASSERT_EQ(net::Resolve("localhost", 21, 10000, found), net::IoStatus::Ok);
    const auto firstIpv6 =
        std::find_if(found.begin(), found.end(), [](const net::Address& a) { return a.isIpv6(); });
    EXPECT_TRUE(
        std::none_of(firstIpv6, found.end(), [](const net::Address& a) { return !a.isIpv6(); }));
}

TEST(PreferIpv4, MovesIpv4FirstAndKeepsTheOrderWithinEach) {
    const auto list = [](std::initializer_list<const char*> hosts) {
        std::vector<net::Address> out;
        for (const char* host : hosts) {
            std::vector<net::Address> one;
            EXPECT_EQ(net::Resolve(host, 21, 1000, one), net::IoStatus::Ok) << host;
            out.insert(out.end(), one.begin(), one.end());
        }
        return out;
    };
    const auto hosts = [](const std::vector<net::Address>& addresses) {
        std::vector<std::string> out;
        for (const net::Address& a : addresses) out.push_back(a.host());
        return out;
    };
    struct Row {
        std::vector<net::Address> in;
        std::vector<std::string> out;
    };
    const std::vector<Row> rows = {
        {list({"::1", "127.0.0.1", "2001:db8::2", "10.0.0.1"}),
         {"127.0.0.1", "10.0.0.1", "::1", "2001:db8::2"}},
        {list({"::1", "2001:db8::2"}), {"::1", "2001:db8::2"}},
        {list({"10.0.0.2", "10.0.0.1"}), {"10.0.0.2", "10.0.0.1"}},
        {{}, {}},
    };
    for (Row row : rows) {
        net::PreferIpv4(row.in);
        EXPECT_EQ(hosts(row.in), row.out);
    }
}

// A UDP port on all addresses, bound for as long as the object lives.
struct UdpSocket {
    explicit UdpSocket(uint16_t port = 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            throw std::runtime_error("cannot bind a UDP port");
        }
        this->port = ntohs(a.sin_port);
    }
    ~UdpSocket() { close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

// What the probe of PORT throws; empty when it bound the port.
std::string ProbeFailure(uint16_t port) {
    try {
        courier::ProbeUdpPort(port);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// The name /proc gives the process PID.
std::string CommandOf(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

TEST(ProbeUdpPort, FailsWhileThePortIsTakenAndLeavesItFree) {
    uint16_t port = 0;
    {
        UdpSocket taken;
        port = taken.port;
        // The port and its holder are named: the operator can free it without a search.
        EXPECT_EQ(ProbeFailure(port), "cannot bind UDP port " + std::to_string(port) + ": " +
                                          std::strerror(EADDRINUSE) + "; held by process " +
                                          std::to_string(getpid()) + " (" + CommandOf(getpid()) +
                                          ")");
    }
    EXPECT_NO_THROW(courier::ProbeUdpPort(port));
    EXPECT_NO_THROW(UdpSocket{port});  // the probe closed its socket again
}

// Another program holding the port, through an IPv6 socket that takes the IPv4 port too
// (where the machine has IPv6; else an IPv4 one), is found as well.
TEST(ProbeUdpPort, NamesAnotherProcessThatHoldsThePort) {
    const testsupport::TempDir temp("probe");
    const std::string out = temp.path() + "/port";
    testsupport::Child holder({"/usr/bin/python3", "-c",
                               "import socket, time\n"
                               "try:\n"
                               "    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                               "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                               "    s.bind(('::', 0))\n"
                               "except OSError:\n"
                               "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "    s.bind(('0.0.0.0', 0))\n"
                               "print(s.getsockname()[1], flush=True)\n"
                               "time.sleep(60)\n"},
                              out);
    std::string portText;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            portText = testsupport::ReadFileBytes(out);
            return portText.ends_with("\n");
        },
        std::chrono::seconds(15)))
        << portText;
    const auto port = static_cast<uint16_t>(std::stoi(portText));
    EXPECT_EQ(ProbeFailure(port), "cannot bind UDP port " + std::to_string(port) + ": " +
                                      std::strerror(EADDRINUSE) + "; held by process " +
                                      std::to_string(holder.pid()) + " (" +
                                      CommandOf(holder.pid()) + ")");
}

}  // namespace
