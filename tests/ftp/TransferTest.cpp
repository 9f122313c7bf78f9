// Chunked and single-call transfers against a real server: the progress cadence, the
// bytes on both sides, and the ways a transfer fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "FtpTestSupport.h"
#include "ftp/Timeouts.h"

namespace ftptest {
namespace {

using Events = std::vector<std::pair<int64_t, int64_t>>;

// The events a transfer of T bytes raises: one per full chunk, then (T, T).
Events ExpectedEvents(int32_t total) {
    Events e;
    for (int32_t done = 255; done <= total; done += 255) e.emplace_back(done, total);
    e.emplace_back(total, total);
    return e;
}

struct Recorder {
    Events events;
    int yields = 0;
    void Attach(ftp::Client& ftp) {
        ftp.SetProgressHandler([this](int64_t& c, int64_t& t) { events.emplace_back(c, t); });
        ftp.SetYieldHook([this] { ++yields; });
    }
};

bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

class TransferTest : public FtpClientTest {};

TEST_F(TransferTest, UploadAndDownloadCadenceAndContent) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    for (int32_t size : {0, 254, 255, 510, 600}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string data = Bytes(static_cast<size_t>(size));
        const std::string name = "up" + std::to_string(size) + ".bin";
        WriteFileBytes(Local(name), data);

        Recorder up;
        up.Attach(ftp);
        // Surrounding spaces are trimmed from both names.
        ASSERT_TRUE(ftp.FTPUploadFile("  " + Local(name) + " ", " " + name))
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(up.events, ExpectedEvents(size));
        EXPECT_EQ(up.yields, size / 255);
        EXPECT_EQ(ReadFileBytes(server->root() + "/" + name), data);

        // Download over a longer local file: it ends exactly as long as the remote one.
        const std::string target = Local("down" + std::to_string(size));
        WriteFileBytes(target, std::string(2000, 'x'));
        Recorder down;
        down.Attach(ftp);
        if (size == 0) {
            EXPECT_FALSE(ftp.FTPDownloadFile(target, name));  // nothing to fetch
            EXPECT_TRUE(down.events.empty());
            EXPECT_EQ(ReadFileBytes(target), std::string(2000, 'x'));
            continue;
        }
        ASSERT_TRUE(ftp.FTPDownloadFile(target, name)) << ftp.GetLastErrorMessage();
        EXPECT_EQ(down.events, ExpectedEvents(size));
        EXPECT_EQ(down.yields, size / 255);
        EXPECT_EQ(ReadFileBytes(target), data);
    }
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(ftp.GetLastErrorMessage().empty());
}

TEST_F(TransferTest, FreshObjectUploadsInAsciiWithTheBytesUnchanged) {
    StartServer();
    ftp::Client ftp;
    EXPECT_EQ(ftp.TransferType(), 1u);
    ftp.SetModePassive();
    ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port()));
    const std::string text = "line one\nline two\n";
    WriteFileBytes(Local("a.txt"), text);
    ASSERT_TRUE(ftp.FTPUploadFile(Local("a.txt"), "a.txt"));
    EXPECT_EQ(ReadFileBytes(server->root() + "/a.txt"), text);
    const auto cmds = server->commands();
    EXPECT_TRUE(Contains(cmds, "TYPE A"));
    EXPECT_FALSE(Contains(cmds, "TYPE I"));
}

TEST_F(TransferTest, DataConnectionModes) {
    struct Row {
        const char* what;
        std::vector<std::string> serverArgs;
        bool passive;
        const char* expectedCommand;
    };
    const std::vector<Row> rows = {
        {"passive, EPSV", {}, true, "EPSV"},
        // The PASV reply names an address that does not answer: only the control
        // connection's peer may be used.
        {"passive, PASV only", {"--no-epsv", "--pasv-host", "192.0.2.1"}, true, "PASV"},
        {"active", {}, false, "EPRT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        if (row.passive) ftp.SetModePassive();
        ftp.SetTransferBinary();
        ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port()));
        const std::string data = Bytes(70000);
        WriteFileBytes(Local("m.bin"), data);
        ASSERT_TRUE(ftp.FTPUploadFile(Local("m.bin"), "m.bin")) << ftp.GetLastErrorMessage();
        ASSERT_TRUE(ftp.FTPDownloadFile(Local("back.bin"), "m.bin")) << ftp.GetLastErrorMessage();
        EXPECT_EQ(ReadFileBytes(Local("back.bin")), data);
        EXPECT_TRUE(Contains(server->commands(), row.expectedCommand));
        ftp.CloseConnection();
    }
}

TEST_F(TransferTest, ServerRefusesTheRemoteFile) {
    StartServer({"--stor-fail-code", "553"});
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("f"), "abc");
    EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "f"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Server 127.0.0.1:" + std::to_string(Port()) +
                                             " refused starting to send f: 553 Refused by test "
                                             "server.");
    EXPECT_FALSE(std::filesystem::exists(server->root() + "/f"));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(TransferTest, ServerRejectsTheDataAfterTheLastChunk) {
    for (const char* code : {"452", "552"}) {
        SCOPED_TRACE(code);
        StartServer({"--fail-after-data", code});
        ftp::Client ftp;
        Connect(ftp);
        WriteFileBytes(Local("f"), Bytes(600));
        Recorder r;
        r.Attach(ftp);
        EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "f"));
        EXPECT_EQ(ftp.GetLastErrorMessage(),
                  "Server 127.0.0.1:" + std::to_string(Port()) +
                      " refused finishing f (600 of 600 bytes sent): " + code +
                      " Insufficient storage space on test server.");
        // The session stays usable.
        EXPECT_EQ(ftp.GetFTPFileSize("f"), 600);
    }
}

TEST_F(TransferTest, ServerDropsTheDataConnectionMidUpload) {
    StartServer({"--drop-data-after", "100000"});
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("big"), Bytes(8 << 20));
    Recorder r;
    r.Attach(ftp);
    EXPECT_FALSE(ftp.FTPUploadFile(Local("big"), "big"));
    EXPECT_FALSE(ftp.GetLastErrorMessage().empty());
    EXPECT_LT(r.events.size(), static_cast<size_t>((8 << 20) / 255));
    // The failed transfer was closed at once: the same session sends the next file.
    WriteFileBytes(Local("small"), "small file");
    EXPECT_TRUE(ftp.FTPUploadFile(Local("small"), "small")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(server->root() + "/small"), "small file");
}

TEST_F(TransferTest, SlowLinkUploadWaitsForItsDataBeforeTheReplyTimeout) {
    // A slow receiver: what is still queued when the last chunk is handed over takes
    // longer to arrive than the reply timeout, yet it moves all the time.
    // About 5 s of data against a 2 s reply timeout; the margins hold on a loaded machine.
    StartServer({"--paced-upload-rate", "32768", "--data-rcvbuf", "4096"});
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) {
        t.replyMs = 2000;
        t.dataMs = 5000;
    });
    ftp::Client ftp;
    Connect(ftp);
    const std::string data = Bytes(160 * 1024);
    WriteFileBytes(Local("f"), data);
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "f")) << ftp.GetLastErrorMessage();
    EXPECT_TRUE(ReadFileBytes(server->root() + "/f") == data);
}

TEST_F(TransferTest, StalledDataConnectionTimesOut) {
    StartServer({"--stall-data"});
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) {
        t.dataMs = 300;
        t.replyMs = 500;
    });
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("big"), Bytes(32 << 20));  // more than the socket buffers hold
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ftp.FTPUploadFile(Local("big"), "big"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // What, where, and how far it got (how far depends on the socket buffers).
    const std::string error = ftp.GetLastErrorMessage();
    EXPECT_EQ(error.rfind("Connection to 127.0.0.1:" + std::to_string(Port()) +
                              " timed out while sending big (",
                          0),
              0u)
        << error;
    EXPECT_TRUE(error.ends_with(" of 33.6 MB sent)")) << error;
    // The stalled transfer was ended at once: the session takes the next command.
    EXPECT_TRUE(ftp.CreateFTPDirectory("after the stall")) << ftp.GetLastErrorMessage();
    EXPECT_TRUE(std::filesystem::is_directory(server->root() + "/after the stall"));
}

// The host's wait hook, set on the open session, ends a stalled data connection and the
// waits for the server's verdict that follow, promptly; the failure says it was stopped,
// not that the connection broke.
TEST_F(TransferTest, WaitHookEndsAStalledDataConnectionAsCancelled) {
    struct Row {
        const char* what;
        const char* serverOption;
        std::function<bool(ftp::Client&)> run;
        const char* operation;
    };
    const Row rows[] = {
        {"upload", "--stall-data",
         [this](ftp::Client& ftp) { return ftp.FTPUploadFile(Local("big"), "big"); },
         "Stopped while sending big ("},
        {"verdict on an upload", "--silent-after-data",
         [this](ftp::Client& ftp) { return ftp.FTPUploadFile(Local("small"), "small"); },
         "Stopped while finishing small ("},
        {"listing", "--stall-sends",
         [](ftp::Client& ftp) { return ftp.GetDirectoryListing("") != nullptr; }, nullptr},
        {"download", "--stall-sends",
         [this](ftp::Client& ftp) { return ftp.FTPDownloadFile(Local("here"), "there"); }, nullptr},
    };
    WriteFileBytes(Local("big"), Bytes(32 << 20));  // more than the socket buffers hold
    WriteFileBytes(Local("small"), Bytes(1000));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartServer({row.serverOption});
        WriteFileBytes(server->root() + "/there", Bytes(1000));
        ftp::Client ftp;
        Connect(ftp);
        int calls = 0;
        ftp.SetWaitHook([&] { return ++calls >= 3; });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(row.run(ftp));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        const std::string error = ftp.GetLastErrorMessage();
        EXPECT_EQ(error.rfind("Stopped while ", 0), 0u) << error;
        if (row.operation) {
            EXPECT_EQ(error.rfind(row.operation, 0), 0u) << error;
        }
        ftp.SetWaitHook([] { return true; });  // the QUIT need not wait either
        ftp.CloseConnection();
    }
}

TEST_F(TransferTest, MissingLocalFileIsTrappedAndLeavesTheRemoteFileAlone) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(server->root() + "/keep.txt", "good copy");
    EXPECT_FALSE(ftp.FTPUploadFile(Local("missing"), "keep.txt"));
    EXPECT_EQ(ReadFileBytes(server->root() + "/keep.txt"), "good copy");
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("File not found: " + Local("missing")), std::string::npos) << log[0];
    EXPECT_TRUE(log[0].ends_with("FTPUploadFile")) << log[0];
    EXPECT_TRUE(ftp.GetLastErrorMessage().empty());
}

TEST_F(TransferTest, EmptyNamesAfterTrimmingDoNothing) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("f"), "x");
    const size_t before = server->commands().size();
    EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "   "));
    EXPECT_FALSE(ftp.FTPUploadFile("  ", "f"));
    EXPECT_FALSE(ftp.FTPDownloadFile(Local("g"), " "));
    EXPECT_EQ(server->commands().size(), before);
    EXPECT_TRUE(ftp.GetLastErrorMessage().empty());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(TransferTest, ControlCharactersInANameAreRefusedBeforeSending) {
    StartServer();
    // even the idle check would send a NOOP first
    const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.idleCheckMs = 0; });
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("f"), "x");
    const std::string refused = "Name is empty or holds CR, LF or NUL while ";
    struct Row {
        const char* operation;  // what the message says was under way
        std::function<bool(const std::string&)> call;
    };
    const std::vector<Row> rows = {
        {"starting to send a",
         [&](const std::string& n) { return ftp.FTPUploadFile(Local("f"), n); }},
        {"sending a", [&](const std::string& n) { return ftp.SimpleFTPPutFile(Local("f"), n); }},
        {"receiving a", [&](const std::string& n) { return ftp.SimpleFTPGetFile(Local("g"), n); }},
        {"renaming f to a", [&](const std::string& n) { return ftp.RenameFTPFile("f", n); }},
        {"renaming a", [&](const std::string& n) { return ftp.RenameFTPFile(n, "f"); }},
        {"creating folder a", [&](const std::string& n) { return ftp.CreateFTPDirectory(n); }},
        {"removing folder a", [&](const std::string& n) { return ftp.RemoveFTPDirectory(n); }},
        {"deleting a", [&](const std::string& n) { return ftp.DeleteFTPFile(n); }},
        {"entering folder a", [&](const std::string& n) { return ftp.SetFTPDirectory(n); }},
        {"listing a", [&](const std::string& n) { return ftp.GetFTPFileSize(n) != -2; }},
        {"listing a", [&](const std::string& n) { return ftp.GetDirectoryListing(n) != nullptr; }},
        // The download asks for the size first: that search is what is refused.
        {"listing a", [&](const std::string& n) { return ftp.FTPDownloadFile(Local("g"), n); }},
    };
    const size_t before = server->commands().size();
    for (const std::string& name :
         std::vector<std::string>{"a\r\nDELE x", "a\nb", std::string("a\0b", 3), "a\r"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.operation) + " of a name of " +
                         std::to_string(name.size()) + " bytes");
            EXPECT_FALSE(row.call(name));
            // The name is shown escaped: it must not split the message's line.
            const std::string error = ftp.GetLastErrorMessage();
            EXPECT_EQ(error.rfind(refused + row.operation, 0), 0u) << error;
            EXPECT_EQ(error.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << error;
        }
    }
    EXPECT_EQ(server->commands().size(), before);
    EXPECT_FALSE(std::filesystem::exists(Local("g")));
}

TEST_F(TransferTest, CloseConnectionFromInsideYieldFailsTheUploadCleanly) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("f"), Bytes(5000));
    int yields = 0;
    ftp.SetYieldHook([&] {
        if (++yields == 3) ftp.CloseConnection();  // the companion's exit order
    });
    EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "f"));
    EXPECT_EQ(yields, 3);
    EXPECT_FALSE(ftp.IsConnected());
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Not connected to 127.0.0.1:" + std::to_string(Port()) +
                                             " while sending f (0.8 of 5.0 KB sent)");
    // A new session works as before.
    ftp.SetYieldHook(nullptr);
    Connect(ftp);
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "f"));
}

TEST_F(TransferTest, ATransferStartedFromInsideYieldIsRefusedAndTheFirstGoesOn) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    const std::string data = Bytes(5000);
    WriteFileBytes(Local("f"), data);
    WriteFileBytes(Local("other"), "other");
    int yields = 0;
    bool inner = true;
    std::string innerMessage;
    ftp.SetYieldHook([&] {
        if (++yields != 3) return;
        inner = ftp.FTPUploadFile(Local("other"), "other");  // a second tick, say
        innerMessage = ftp.GetLastErrorMessage();
        EXPECT_FALSE(ftp.FTPDownloadFile(Local("back"), "f"));
    });
    EXPECT_TRUE(ftp.FTPUploadFile(Local("f"), "f")) << ftp.GetLastErrorMessage();
    EXPECT_FALSE(inner);
    EXPECT_EQ(innerMessage, "Another transfer is still open with 127.0.0.1:" +
                                std::to_string(Port()) + " while starting to send other");
    EXPECT_TRUE(ReadFileBytes(server->root() + "/f") == data);
    EXPECT_FALSE(std::filesystem::exists(server->root() + "/other"));
}

TEST_F(TransferTest, DownloadFailsWhenTheDataEndsShort) {
    // The listing promises 1000 bytes; the file holds 600.
    StartServer({"--fake-size", "short.bin=1000"});
    WriteFileBytes(server->root() + "/short.bin", Bytes(600));
    ftp::Client ftp;
    Connect(ftp);
    EXPECT_EQ(ftp.GetFTPFileSize("short.bin"), 1000);
    EXPECT_FALSE(ftp.FTPDownloadFile(Local("short"), "short.bin"));
    EXPECT_EQ(ReadFileBytes(Local("short")), Bytes(600));  // only the bytes received
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Connection to 127.0.0.1:" + std::to_string(Port()) +
                                             " lost while receiving short.bin (0.5 of 1.0 KB "
                                             "received)");
}

TEST_F(TransferTest, SimpleGetOfAMissingFileLeavesTheLocalFileAlone) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    WriteFileBytes(Local("keep"), "the only copy");
    EXPECT_FALSE(ftp.SimpleFTPGetFile(Local("keep"), "no-such-file"));
    EXPECT_NE(ftp.GetLastErrorMessage().find(" refused receiving no-such-file: 550 "),
              std::string::npos)
        << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(Local("keep")), "the only copy");
}

TEST_F(TransferTest, ActiveModeTakesTheDataConnectionOnlyFromTheServer) {
    // The server connects late, so a stranger on another address reaches the client's
    // listener first and waits to be sent the file.
    StartServer({"--active-delay", "0.5"});
    ftp::Client ftp;
    ftp.SetTransferBinary();
    ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port()));
    const std::string data = Bytes(100000);
    WriteFileBytes(Local("f"), data);
    std::string stolen;
    bool strangerConnected = false;
    std::thread stranger([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int port = 0;
        while (port == 0 && std::chrono::steady_clock::now() < deadline) {
            for (const auto& c : server->commands()) {
                std::sscanf(c.c_str(), "EPRT |1|127.0.0.1|%d|", &port);
            }
            usleep(5000);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (port == 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            return;
        }
        strangerConnected = true;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) stolen.append(buf, n);
        close(fd);
    });
    const bool uploaded = ftp.FTPUploadFile(Local("f"), "f");
    stranger.join();
    ASSERT_TRUE(strangerConnected);
    EXPECT_TRUE(stolen.empty()) << stolen.size() << " bytes went to the stranger";
    EXPECT_TRUE(uploaded) << ftp.GetLastErrorMessage();
    EXPECT_TRUE(ReadFileBytes(server->root() + "/f") == data);
}

TEST_F(TransferTest, SimplePutAndGet) {
    StartServer();
    ftp::Client ftp;
    Connect(ftp);
    const std::string data = Bytes(200000);
    WriteFileBytes(Local("p"), data);
    ASSERT_TRUE(ftp.SimpleFTPPutFile(Local("p"), "p")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(server->root() + "/p"), data);
    WriteFileBytes(Local("g"), std::string(300000, 'z'));  // replaced
    ASSERT_TRUE(ftp.SimpleFTPGetFile(Local("g"), "p")) << ftp.GetLastErrorMessage();
    EXPECT_EQ(ReadFileBytes(Local("g")), data);
    // A local file that does not exist.
    EXPECT_FALSE(ftp.SimpleFTPPutFile(Local("none"), "none"));
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Local file missing while sending none");
    EXPECT_FALSE(ftp.SimpleFTPGetFile(Local("g2"), "no-such-file"));
    EXPECT_NE(ftp.GetLastErrorMessage().find(" refused receiving no-such-file: 550 "),
              std::string::npos)
        << ftp.GetLastErrorMessage();
}

}  // namespace
}  // namespace ftptest
