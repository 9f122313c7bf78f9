// The session of ftp::Client against a real server: connecting, the default port, the failure
// texts, idle connections, a server that never answers, and the folder operations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "FtpTestSupport.h"
#include "ftp/Timeouts.h"

namespace ftptest {
namespace {

class SessionTest : public FtpClientTest {};

// Waits (up to 10 s) until the server reports that it closed an idle connection.
bool WaitForIdleTimeout(const FtpServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : server.commands()) {
            if (line == "<idle timeout>") return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

TEST_F(SessionTest, BadLoginGivesTheServersReply) {
    StartServer();
    ftp::Client ftp;
    ftp.SetModePassive();
    EXPECT_FALSE(ftp.OpenConnection("127.0.0.1", server->user(), "wrong-Secret99", Port()));
    EXPECT_FALSE(ftp.IsConnected());
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Login refused: 530 Authentication failed.");
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(SessionTest, PasswordNeverAppearsInMessagesOrLog) {
    StartServer();
    ftp::Client ftp;
    ftp.SetModePassive();
    const std::string wrong = "Wr0ng-Pa55word";
    EXPECT_FALSE(ftp.OpenConnection("127.0.0.1", server->user(), wrong, Port()));
    Connect(ftp);
    EXPECT_FALSE(ftp.SetFTPDirectory("no-such-folder"));
    for (const std::string& secret : {wrong, server->password()}) {
        EXPECT_EQ(ftp.GetLastErrorMessage().find(secret), std::string::npos);
        for (const auto& line : LogLines()) EXPECT_EQ(line.find(secret), std::string::npos);
        for (const auto& line : server->commands()) EXPECT_EQ(line.find(secret), std::string::npos);
    }
}

TEST_F(SessionTest, PasswordQuotedByTheServerIsHidden) {
    StartServer({"--echo-pass"});
    ftp::Client ftp;
    ftp.SetModePassive();
    EXPECT_FALSE(ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port()));
    EXPECT_EQ(ftp.GetLastErrorMessage(),
              "Login refused: 530-Login incorrect.\r\n530 Refused: PASS ********");
    EXPECT_EQ(ftp.LastServerReply().find(server->password()), std::string::npos);
    EXPECT_EQ(ftp.LastServerReply(), "530-Login incorrect.\r\n530 Refused: PASS ********\r\n");
}

TEST_F(SessionTest, PortZeroMeansPort21) {
    // Something must listen on 127.0.0.1:21 to see the attempt arrive there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        GTEST_SKIP() << "port 21 is not ours to listen on here";
    }
    // The listener never greets.
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.replyMs = 300; });
    ftp::Client ftp;
    EXPECT_FALSE(ftp.OpenConnection("127.0.0.1", "u", "p", 0));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "No greeting from 127.0.0.1:21 within 1 s");
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1) << "no connection arrived on port 21";
    close(accept(fd, nullptr, nullptr));
    close(fd);
}

TEST_F(SessionTest, ServerThatNeverAnswersTimesOut) {
    StartServer({"--silent"});
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.replyMs = 500; });
    ftp::Client ftp;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ftp.OpenConnection("127.0.0.1", "u", "p", Port()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(ftp.GetLastErrorMessage(),
              "No greeting from 127.0.0.1:" + std::to_string(Port()) + " within 1 s");
}

TEST_F(SessionTest, ConnectFailures) {
    StartServer();
    const int port = server->port();
    server->stop();  // nothing listens there now
    struct Row {
        std::string host, expected;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1",
         "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": connection refused"},
        {"no-such-host.invalid", "Cannot find the server no-such-host.invalid: unknown host name"},
        {"127.0.0.1\r\nUSER x", "Name is empty or holds CR, LF or NUL"},
    };
    for (const auto& row : rows) {
        ftp::Client ftp;
        EXPECT_FALSE(ftp.OpenConnection(row.host, "u", "p", static_cast<uint16_t>(port)));
        EXPECT_EQ(ftp.GetLastErrorMessage(), row.expected);
    }
}

TEST_F(SessionTest, ReconnectsWhenTheServerClosedTheIdleConnection) {
    StartServer();
    std::filesystem::create_directory(server->root() + "/in box");
    // check before every operation
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.idleCheckMs = 0; });
    ftp::Client ftp;
    Connect(ftp);
    ASSERT_TRUE(ftp.SetFTPDirectory("in box"));
    WriteFileBytes(Local("f"), "first");
    ASSERT_TRUE(ftp.FTPUploadFile(Local("f"), "one"));
    server->restart();  // every connection to the old process is gone
    WriteFileBytes(Local("f"), "second");
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "two")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(server->root() + "/in box/two"), "second");  // same folder
    EXPECT_EQ(ftp.GetFTPDirectory(), "/in box");
}

TEST_F(SessionTest, ReconnectFindsTheFolderWhenTheServerRefusesPwd) {
    StartServer({"--no-pwd"});
    std::filesystem::create_directories(server->root() + "/a/b c");
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.idleCheckMs = 0; });
    ftp::Client ftp;
    Connect(ftp);
    ASSERT_TRUE(ftp.SetFTPDirectory("a"));
    ASSERT_TRUE(ftp.SetFTPDirectory("b c"));  // relative to the folder before
    server->restart();
    WriteFileBytes(Local("f"), "here");
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "f")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(server->root() + "/a/b c/f"), "here");
}

TEST_F(SessionTest, ReconnectIntoAFolderThatIsGoneFailsAndStaysFailed) {
    StartServer();
    std::filesystem::create_directory(server->root() + "/in box");
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.idleCheckMs = 0; });
    ftp::Client ftp;
    Connect(ftp);
    ASSERT_TRUE(ftp.SetFTPDirectory("in box"));
    server->restart();
    std::filesystem::remove(server->root() + "/in box");
    WriteFileBytes(Local("f"), "data");
    // The reopened connection cannot return to its folder: the upload fails, and so does
    // the next one, instead of landing in the login folder.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "f"));
        EXPECT_EQ(ftp.GetLastErrorMessage(), "Server 127.0.0.1:" + std::to_string(Port()) +
                                                 " refused starting to send f: 550 No such file "
                                                 "or directory.");
    }
    EXPECT_FALSE(std::filesystem::exists(server->root() + "/f"));
    // Once the folder is back, the same session goes on there.
    std::filesystem::create_directory(server->root() + "/in box");
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "f")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(server->root() + "/in box/f"), "data");
}

TEST_F(SessionTest, ServerIdleTimeoutIsSurvived) {
    StartServer({"--idle-timeout", "0.3"});
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.idleCheckMs = 100; });
    ftp::Client ftp;
    Connect(ftp);
    ASSERT_TRUE(WaitForIdleTimeout(*server));  // the server has really dropped us
    WriteFileBytes(Local("f"), "after idle");
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "f")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(server->root() + "/f"), "after idle");
}

TEST_F(SessionTest, ServerClosingBeforeTheIdleCheckIsNoticedToo) {
    StartServer({"--idle-timeout", "0.3"});
    ftp::Client ftp;  // the default 30 s idle check never comes into play here
    Connect(ftp);
    ASSERT_TRUE(WaitForIdleTimeout(*server));  // the server has really dropped us
    EXPECT_TRUE(ftp.CreateFTPDirectory("made after the 421")) << ftp.GetLastErrorMessage();
}

TEST_F(SessionTest, A421ReplyEndsTheSessionAndTheNextCallReopensIt) {
    StartServer({"--stor-fail-code", "421"});
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("f"), "x");
    EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "f"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Server 127.0.0.1:" + std::to_string(Port()) +
                                             " refused starting to send f: 421 Refused by test "
                                             "server.");
    EXPECT_TRUE(ftp.CreateFTPDirectory("after the 421")) << ftp.GetLastErrorMessage();
    size_t logins = 0;
    for (const auto& c : server->commands()) logins += c.rfind("USER ", 0) == 0;
    EXPECT_EQ(logins, 2u);
}

// A server that takes one login at a time: a second session is told 421, which is no
// refusal of the login (the account stays good), and the first session works on.
TEST_F(SessionTest, ASecondSessionRefusedWith421IsNoLoginRefusal) {
    StartServer({"--max-logins", "1"});
    ftp::Client first, second;
    Connect(first);
    second.SetModePassive();
    EXPECT_FALSE(second.OpenConnection("127.0.0.1", server->user(), server->password(), Port()));
    EXPECT_FALSE(second.IsConnected());
    EXPECT_FALSE(second.LoginRefused());
    EXPECT_EQ(second.LastServerReply().rfind("421 Too many connections", 0), 0u)
        << second.LastServerReply();
    EXPECT_EQ(second.GetLastErrorMessage().find(server->password()), std::string::npos);
    EXPECT_TRUE(first.CreateFTPDirectory("still working")) << first.GetLastErrorMessage();
    // Once the server has seen the first go, the next login is taken.
    first.CloseConnection();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second.OpenConnection("127.0.0.1", server->user(), server->password(), Port()) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(second.IsConnected()) << second.GetLastErrorMessage();
}

TEST_F(SessionTest, OpenConnectionTwiceReleasesTheFirst) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    Connect(ftp);
    const auto cmds = server->commands();
    size_t users = 0, quitBeforeSecondUser = 0;
    for (const auto& c : cmds) {
        if (c.rfind("USER", 0) == 0) ++users;
        if (c == "QUIT" && users == 1) ++quitBeforeSecondUser;
    }
    EXPECT_EQ(users, 2u);
    EXPECT_EQ(quitBeforeSecondUser, 1u);
    ftp.CloseConnection();
    EXPECT_FALSE(ftp.IsConnected());
}

TEST_F(SessionTest, FreshObjectState) {
    ftp::Client ftp;
    EXPECT_EQ(ftp.TransferType(), 1u);
    EXPECT_EQ(ftp.ConnectFlags(), 0u);
    ftp.CloseConnection();  // nothing held: no failure
    EXPECT_FALSE(ftp.IsConnected());
    EXPECT_TRUE(LogLines().empty());
    ftp.SetModePassive();
    EXPECT_EQ(ftp.ConnectFlags(), 0x08000000u);
    ftp.SetTransferBinary();
    EXPECT_EQ(ftp.TransferType(), 2u);
    // Without a connection every remote operation fails, saying so.
    EXPECT_FALSE(ftp.DeleteFTPFile("x"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Not connected to the server while deleting x");
}

TEST_F(SessionTest, FolderAndFileOperations) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(server->root() + "/a.txt", "12345");
    std::filesystem::create_directory(server->root() + "/q\"uote");

    ASSERT_TRUE(ftp.CreateFTPDirectory("new dir"));
    EXPECT_TRUE(std::filesystem::is_directory(server->root() + "/new dir"));
    ASSERT_TRUE(ftp.SetFTPDirectory("new dir"));
    EXPECT_EQ(ftp.GetFTPDirectory(), "/new dir");
    ASSERT_TRUE(ftp.SetFTPDirectory("/q\"uote"));
    EXPECT_EQ(ftp.GetFTPDirectory(), "/q\"uote");  // the doubled quote of 257 undone
    ASSERT_TRUE(ftp.SetFTPDirectory("/"));
    ASSERT_TRUE(ftp.RenameFTPFile("a.txt", "b c.txt"));
    EXPECT_EQ(ReadFileBytes(server->root() + "/b c.txt"), "12345");
    EXPECT_EQ(ftp.GetFTPFileSize("b c.txt"), 5);  // spaces searched as '?'
    EXPECT_EQ(ftp.GetFTPFileSize("/new dir/../b c.txt"), 5);
    ASSERT_TRUE(ftp.DeleteFTPFile("b c.txt"));
    ASSERT_TRUE(ftp.RemoveFTPDirectory("new dir"));
    EXPECT_FALSE(std::filesystem::exists(server->root() + "/new dir"));
    EXPECT_TRUE(ftp.GetLastErrorMessage().empty());

    struct Row {
        const char* what;
        std::function<bool()> call;
    };
    const std::vector<Row> failures = {
        {"entering folder missing", [&] { return ftp.SetFTPDirectory("missing"); }},
        {"renaming missing to x", [&] { return ftp.RenameFTPFile("missing", "x"); }},
        {"deleting missing", [&] { return ftp.DeleteFTPFile("missing"); }},
        {"removing folder missing", [&] { return ftp.RemoveFTPDirectory("missing"); }},
    };
    // Each says what the server refused, which server, and its reply.
    for (const auto& row : failures) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(row.call());
        EXPECT_EQ(ftp.GetLastErrorMessage(), "Server 127.0.0.1:" + std::to_string(Port()) +
                                                 " refused " + row.what +
                                                 ": 550 No such file or directory.");
    }
    // A success keeps the old message; a missing file's size is -1 and keeps it too.
    const std::string old = ftp.GetLastErrorMessage();
    EXPECT_TRUE(ftp.SetFTPDirectory("/"));
    EXPECT_EQ(ftp.GetFTPFileSize("missing"), -1);
    EXPECT_EQ(ftp.GetLastErrorMessage(), old);
}

}  // namespace
}  // namespace ftptest
