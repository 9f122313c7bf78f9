// The server fixture itself: it comes up, serves its user, logs commands, restarts on the
// same port and goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "FtpServer.h"

namespace {

// True when something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(FtpServerFixture, StartsRestartsOnSamePortAndStops) {
    std::string tempRoot;
    {
        ftptest::FtpServer server;
        ASSERT_GT(server.port(), 0);
        EXPECT_TRUE(std::filesystem::is_directory(server.root()));
        EXPECT_TRUE(Listening(server.port()));
        const int port = server.port();
        server.restart({"--no-mlsd"});
        EXPECT_EQ(server.port(), port);
        EXPECT_TRUE(Listening(port));
        server.stop();
        EXPECT_FALSE(server.running());
        EXPECT_FALSE(Listening(port));
        tempRoot = server.root();
    }
    EXPECT_FALSE(std::filesystem::exists(tempRoot));
}

TEST(FtpServerFixture, BadOptionsThrowWithTheScriptsMessage) {
    ftptest::FtpServerOptions o;
    o.args = {"--no-such-option"};
    try {
        ftptest::FtpServer server(o);
        FAIL() << "started with a bad option";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-option"), std::string::npos) << e.what();
    }
}

}  // namespace
