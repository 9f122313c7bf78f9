// The core's questions to the system: locale numbers, name resolution and the UDP port
// probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "courier/Locale.h"
#include "courier/Network.h"
#include "support/ScopedEnv.h"

namespace {

TEST(SystemDefaultLCID, MapsTheProcessLocale) {
    struct Row {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        int32_t lcid;
    };
    const Row rows[] = {
        {"zh_TW.UTF-8", nullptr, nullptr, 1028},
        {"zh_HK.UTF-8", nullptr, nullptr, 3076},
        {"zh_MO", nullptr, nullptr, 5124},
        {"zh_CN.GB2312", nullptr, nullptr, 2052},
        {"zh_SG.UTF-8", nullptr, nullptr, 4100},
        {"zh_CN@stroke", nullptr, nullptr, 2052},
        {"en_US.UTF-8", nullptr, nullptr, 1033},
        {"C", nullptr, nullptr, 1033},
        {"zh", nullptr, nullptr, 1033},
        {"zh_TWN", nullptr, nullptr, 1033},
        {nullptr, "zh_TW.UTF-8", "en_US.UTF-8", 1028},  // LC_MESSAGES before LANG
        {"en_GB.UTF-8", "zh_TW.UTF-8", nullptr, 1033},  // LC_ALL before both
        {"", "", "zh_CN.UTF-8", 2052},                  // empty counts as unset
        {nullptr, nullptr, nullptr, 1033},
    };
    for (const Row& row : rows) {
        const testsupport::ScopedEnv lcAll("LC_ALL", row.lcAll),
            lcMessages("LC_MESSAGES", row.lcMessages), lang("LANG", row.lang);
        EXPECT_EQ(SystemDefaultLCID(), row.lcid)
            << (row.lcAll ? row.lcAll : "-") << " " << (row.lcMessages ? row.lcMessages : "-")
            << " " << (row.lang ? row.lang : "-");
    }
}

TEST(ResolveHostAddress, DottedFirstIPv4AddressOrEmpty) {
    struct Row {
        const char* name;
        const char* address;
    };
    const Row rows[] = {
        {"10.0.0.7", "10.0.0.7"},     {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},   {"", ""},
        {"no-such-host.invalid", ""}, {"::1", ""},  // not IPv4
    };
    for (const Row& row : rows) EXPECT_EQ(ResolveHostAddress(row.name), row.address) << row.name;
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

TEST(ProbeUdpPort, FailsWhileThePortIsTakenAndLeavesItFree) {
    uint16_t port = 0;
    {
        UdpSocket taken;
        port = taken.port;
        try {
            ProbeUdpPort(port);
            ADD_FAILURE() << "the probe bound a port that is taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Address already in use");
        }
    }
    EXPECT_NO_THROW(ProbeUdpPort(port));
    EXPECT_NO_THROW(UdpSocket{port});  // the probe closed its socket again
}

}  // namespace
