// The SFTP session against a real OpenSSH sshd on 127.0.0.1: host key trust, the login,
// the atomic upload, resume after a cut, refused folders and the stop hook.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "NeedServer.h"
#include "Sshd.h"
#include "sftp/Session.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sftp::DeliveryResult;
using sftp::ErrorKind;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Bytes that differ from offset to offset, so that a misplaced resume shows.
std::string Pattern(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SftpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FTPTEST_NEED_SSHD();
        server = std::make_unique<ftptest::Sshd>();
    }

    sftp::OpenOptions Options() const {
        sftp::OpenOptions o;
        o.host = "127.0.0.1";
        o.port = static_cast<uint16_t>(server->port());
        o.user = server->user();
        o.identityFile = server->identityFile();
        o.hostKeyPin = server->fingerprint();
        o.timeouts.replyMs = 10000;
        return o;
    }

    void Open(sftp::Session& session) {
        const sftp::Result r = session.open(Options());
        ASSERT_TRUE(r.ok()) << r.text << "\n" << server->log();
    }

    std::string Local(const std::string& name, const std::string& bytes) const {
        const std::string path = local / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    std::unique_ptr<ftptest::Sshd> server;
    testsupport::TempDir local{"ftpcourier-sftp-local"};
};

TEST_F(SftpTest, HostKeyIsCheckedAgainstThePinBeforeTheLogin) {
    struct Case {
        const char* what;
        std::string pin;
        bool trustNewKey;
        ErrorKind kind;
        sftp::HostKeyTrust trust;
    };
    const std::string real = server->fingerprint();
    ASSERT_EQ(real.rfind("SHA256:", 0), 0u) << real;
    const Case cases[] = {
        {"first use, trusted", "", true, ErrorKind::None, sftp::HostKeyTrust::FirstUse},
        {"first use, not trusted", "", false, ErrorKind::HostKeyUnknown,
         sftp::HostKeyTrust::FirstUse},
        {"pinned", real, true, ErrorKind::None, sftp::HostKeyTrust::Pinned},
        {"pinned with base64 padding", real + "=", true, ErrorKind::None,
         sftp::HostKeyTrust::Pinned},
        {"another key pinned", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", true,
         ErrorKind::HostKeyMismatch, sftp::HostKeyTrust::Mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sftp::OpenOptions o = Options();
        o.hostKeyPin = c.pin;
        o.trustNewKey = c.trustNewKey;
        o.password = server->password();
        const size_t loginsBefore = Count(server->log(), "userauth-request");
        sftp::Session session;
        const sftp::Result r = session.open(o);
        EXPECT_EQ(r.kind, c.kind) << r.text;
        EXPECT_EQ(session.hostKey().trust, c.trust);
        // The fingerprint as OpenSSH prints it, also when the key is refused.
        EXPECT_EQ(session.hostKey().fingerprint, real);
        EXPECT_EQ(session.hostKey().algorithm, "ssh-ed25519");
        EXPECT_EQ(session.isOpen(), r.ok());
        session.close();
        if (!r.ok()) {
            // Refused before any login request: neither the key nor the password was offered.
            EXPECT_EQ(Count(server->log(), "userauth-request"), loginsBefore);
            EXPECT_NE(r.text.find(real), std::string::npos) << r.text;
            if (!c.pin.empty()) {
                EXPECT_NE(r.text.find(c.pin), std::string::npos) << r.text;
            }
        } else {
            EXPECT_GT(Count(server->log(), "userauth-request"), loginsBefore);
        }
    }
}

TEST_F(SftpTest, APinnedKeyThatChangesIsRefusedWithBothFingerprintsAndNoPasswordSent) {
    sftp::OpenOptions o = Options();
    o.identityFile.clear();
    o.password = server->password();
    if (o.password.empty()) o.identityFile = server->identityFile();  // not root: the key only
    const std::string pinned = server->fingerprint();
    {
        sftp::Session session;
        const sftp::Result r = session.open(o);
        ASSERT_TRUE(r.ok()) << r.text << server->log();
        EXPECT_EQ(session.hostKey().trust, sftp::HostKeyTrust::Pinned);
    }
    server->changeHostKey();
    const std::string now = server->fingerprint();
    ASSERT_NE(now, pinned);
    const size_t loginsBefore = Count(server->log(), "userauth-request");
    sftp::Session session;
    const sftp::Result r = session.open(o);
    EXPECT_EQ(r.kind, ErrorKind::HostKeyMismatch);
    EXPECT_NE(r.text.find(pinned), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(now), std::string::npos) << r.text;
    EXPECT_EQ(session.hostKey().fingerprint, now);
    EXPECT_EQ(Count(server->log(), "userauth-request"), loginsBefore) << server->log();
    if (!o.password.empty()) {
        EXPECT_EQ(r.text.find(o.password), std::string::npos);
    }
}

TEST_F(SftpTest, LoginTriesTheIdentityFileThenThePassword) {
    const std::string otherKey = local / "other_key", rsaKey = local / "rsa_key";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + otherKey).c_str()), 0);
    // The SSH library signs RSA keys with SHA-1 alone, which the server refuses: said so.
    ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 3072 -N '' -f " + rsaKey).c_str()), 0);
    server->authorize(rsaKey + ".pub");
    const std::string password = server->password();
    struct Case {
        const char* what;
        std::string identity, password;
        bool needsPassword;  // only where sshd can check a password (root)
        bool ok;
    };
    const Case cases[] = {
        {"the authorized key", server->identityFile(), "", false, true},
        {"an authorized RSA key", rsaKey, "", false, false},
        {"the password alone", "", password, true, true},
        {"a key not authorized, then the password", otherKey, password, true, true},
        {"a missing key file, then the password", local / "missing", password, true, true},
        {"a key not authorized alone", otherKey, "", false, false},
        {"a wrong password", "", "wrong-password", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsPassword && password.empty()) continue;  // said in the fixture: not root
        sftp::OpenOptions o = Options();
        o.identityFile = c.identity;
        o.password = c.password;
        sftp::Session session;
        const sftp::Result r = session.open(o);
        EXPECT_EQ(r.ok(), c.ok) << r.text;
        if (!c.ok) {
            EXPECT_EQ(r.kind, ErrorKind::LoginRefused) << r.text;
        }
        if (!c.password.empty()) {
            EXPECT_EQ(r.text.find(c.password), std::string::npos) << r.text;
        }
        EXPECT_EQ(session.isOpen(), c.ok);
    }
}

TEST_F(SftpTest, DeliversWholeUnderItsNameAndCreatesMissingFolders) {
    struct Case {
        const char* what;
        std::string folder, name;
        size_t size;
        bool existsBefore;
    };
    const Case cases[] = {
        {"small file", "", "a.wav", 100'000, false},
        {"empty file", "", "empty.wav", 0, false},
        {"many windows of writes", "", "big.wav", 5'000'000 + 123, false},
        {"missing nested folder", "calls/2026/12", "c.wav", 70'000, false},
        {"over an existing file", "", "old.wav", 50'000, true},
    };
    sftp::Session session;
    Open(session);
    ASSERT_TRUE(session.replacesInOneStep());
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string remoteFolder = server->root() + (c.folder.empty() ? "" : "/" + c.folder);
        const sftp::Result entered = session.enterFolder(c.folder.empty() ? "." : c.folder);
        ASSERT_TRUE(entered.ok()) << entered.text;
        EXPECT_EQ(session.folder(), fs::canonical(remoteFolder).string());
        if (c.existsBefore) {
            WriteFileBytes(remoteFolder + "/" + c.name, "an older file, to be replaced");
            server->giveToUser(remoteFolder + "/" + c.name);
        }
        const std::string bytes = Pattern(c.size, ++seed);
        int64_t lastDone = -1, total = -1;
        const DeliveryResult d =
            session.deliver(Local(c.name, bytes), c.name, [&](int64_t done, int64_t all) {
                EXPECT_GT(done, lastDone);
                lastDone = done;
                total = all;
            });
        ASSERT_EQ(d, DeliveryResult::Delivered) << session.lastError();
        EXPECT_TRUE(session.lastError().empty());
        EXPECT_EQ(session.lastResumeOffset(), 0);
        EXPECT_TRUE(ReadFileBytes(remoteFolder + "/" + c.name) == bytes);
        EXPECT_FALSE(fs::exists(remoteFolder + "/" + sftp::Session::PartialName(c.name)));
        if (c.size > 0) {
            EXPECT_EQ(lastDone, static_cast<int64_t>(c.size));
        }
        if (c.size > 0) {
            EXPECT_EQ(total, static_cast<int64_t>(c.size));
        }
        // Back to the login folder for the next case.
        ASSERT_TRUE(session.enterFolder(server->root()).ok());
    }
    std::vector<sftp::Entry> entries;
    ASSERT_TRUE(session.list("", entries).ok());
    std::map<std::string, sftp::Entry> byName;
    for (const auto& e : entries) byName[e.name] = e;
    ASSERT_EQ(byName.size(), 5u);  // a.wav, empty.wav, big.wav, old.wav, calls
    EXPECT_TRUE(byName["calls"].folder);
    EXPECT_FALSE(byName["big.wav"].folder);
    EXPECT_EQ(byName["big.wav"].size, 5'000'123);
    EXPECT_EQ(byName["empty.wav"].size, 0);
    EXPECT_TRUE(session.check().ok());
}

TEST_F(SftpTest, ACutUploadResumesFromThePartialFileWhenTheLocalFileIsUnchanged) {
    struct Case {
        const char* what;
        bool stopHook;    // cut by the host's stop order instead of the server's end
        bool touchLocal;  // the local file changed between the attempts
        bool newSession;  // the next attempt is a new process: the record is journalled
    };
    const Case cases[] = {
        {"server killed, same session object", false, false, false},
        {"stop order, same session object", true, false, false},
        {"server killed, after a restart", false, false, true},
        {"server killed, local file changed", false, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "cut" + std::to_string(++n) + ".wav";
        const size_t size = 8'000'000;
        std::string bytes = Pattern(size, static_cast<unsigned>(n));
        const std::string path = Local(name, bytes);
        auto session = std::make_unique<sftp::Session>();
        bool stop = false;
        session->setWaitHook([&] { return stop; });
        Open(*session);
        bool cut = false;
        const DeliveryResult first = session->deliver(path, name, [&](int64_t done, int64_t) {
            if (!cut && done >= static_cast<int64_t>(size / 3)) {
                cut = true;
                if (c.stopHook)
                    stop = true;
                else
                    server->killSessions();
            }
        });
        ASSERT_TRUE(cut);
        ASSERT_EQ(first, DeliveryResult::Transient) << session->lastError();
        EXPECT_FALSE(session->isOpen());
        // The server's session writes what reached it before it ends.
        ASSERT_TRUE(server->sessionsEnded(std::chrono::seconds(10)));
        const std::string partial = server->root() + "/" + sftp::Session::PartialName(name);
        ASSERT_TRUE(fs::exists(partial));
        const auto partialSize = static_cast<int64_t>(fs::file_size(partial));
        ASSERT_GT(partialSize, 0);
        // What is there is the file's beginning.
        EXPECT_TRUE(ReadFileBytes(partial) == bytes.substr(0, static_cast<size_t>(partialSize)));

        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (c.touchLocal) {
            bytes = Pattern(size, 100 + static_cast<unsigned>(n));
            WriteFileBytes(path, bytes);
        }
        if (c.newSession) {
            session = std::make_unique<sftp::Session>();
            session->expectPartial(
                name, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        }
        stop = false;
        Open(*session);
        const DeliveryResult second = session->deliver(path, name);
        ASSERT_EQ(second, DeliveryResult::Delivered) << session->lastError();
        if (c.touchLocal) {
            EXPECT_EQ(session->lastResumeOffset(), 0);
        } else {
            EXPECT_EQ(session->lastResumeOffset(), partialSize);
        }
        EXPECT_TRUE(ReadFileBytes(server->root() + "/" + name) == bytes);
        EXPECT_FALSE(fs::exists(partial));
    }
}

TEST_F(SftpTest, RefusedPathsAreRefusalsWithTheServersReason) {
    const std::string ro = server->root() + "/ro";
    fs::create_directory(ro);
    server->giveToUser(ro);
    chmod(ro.c_str(), 0555);
    WriteFileBytes(server->root() + "/plain.txt", "not a folder");
    server->giveToUser(server->root() + "/plain.txt");
    const std::string file = Local("f.wav", Pattern(10'000));
    struct Case {
        const char* what;
        std::string folder;  // entered first; empty: the login folder
        std::string remote;
        bool enterFails;
        std::string words;
    };
    const Case cases[] = {
        {"a level that may not be made", "ro/sub", "", true, "permission denied"},
        {"a folder that may not be written", "ro", "f.wav", false, "permission denied"},
        {"a level that is a file", "plain.txt/sub", "", true, "not a folder"},
        {"a name in a missing folder", "", "nowhere/f.wav", false, "no such file"},
        {"a name of the partial form", "", "f.wav.ftpcourier-part", false, "not a name"},
    };
    sftp::Session session;
    Open(session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(session.enterFolder(server->root()).ok());
        if (!c.folder.empty()) {
            const sftp::Result r = session.enterFolder(c.folder);
            EXPECT_EQ(r.ok(), !c.enterFails) << r.text;
            if (c.enterFails) {
                EXPECT_EQ(r.kind, ErrorKind::Refused) << r.text;
                EXPECT_NE(r.text.find(c.words), std::string::npos) << r.text;
                EXPECT_NE(r.text.find(c.folder), std::string::npos) << r.text;
                continue;
            }
        }
        EXPECT_EQ(session.deliver(file, c.remote), DeliveryResult::Refused);
        EXPECT_NE(session.lastError().find(c.words), std::string::npos) << session.lastError();
        // A refusal keeps the session.
        EXPECT_TRUE(session.isOpen());
        EXPECT_TRUE(session.check().ok());
    }
    EXPECT_FALSE(fs::exists(ro + "/sub"));
    EXPECT_TRUE(fs::is_empty(ro));
}

TEST_F(SftpTest, TheIdleCheckFindsALostConnection) {
    sftp::Session session;
    Open(session);
    ASSERT_TRUE(session.check().ok());
    server->killSessions();
    const sftp::Result r = session.check();
    EXPECT_EQ(r.kind, ErrorKind::ConnectionLost) << r.text;
    EXPECT_FALSE(session.isOpen());
    EXPECT_EQ(session.deliver(Local("x.wav", "x"), "x.wav"), DeliveryResult::Transient);
    Open(session);
    EXPECT_TRUE(session.check().ok());
}

TEST(SftpAlgorithms, OnlyModernHostKeySignaturesAreTaken) {
    FTPTEST_NEED_SSHD();
    struct Case {
        const char* type;
        std::string config;
        ErrorKind kind;
        const char* algorithm;
    };
    const Case cases[] = {
        {"ed25519", "", ErrorKind::None, "ssh-ed25519"},
        {"ecdsa", "", ErrorKind::None, "ecdsa-sha2-nistp256"},
        // RSA host keys only with SHA-1 signatures in this SSH library: refused.
        {"rsa", "", ErrorKind::Handshake, ""},
        {"rsa", "HostKeyAlgorithms ssh-rsa\n", ErrorKind::Handshake, ""},
        // SHA-1 key exchanges only.
        {"ed25519", "KexAlgorithms diffie-hellman-group14-sha1\n", ErrorKind::Handshake, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.config);
        ftptest::Sshd server(c.type, c.config);
        sftp::OpenOptions o;
        o.host = "127.0.0.1";
        o.port = static_cast<uint16_t>(server.port());
        o.user = server.user();
        o.identityFile = server.identityFile();
        o.hostKeyPin = server.fingerprint();
        sftp::Session session;
        const sftp::Result r = session.open(o);
        EXPECT_EQ(r.kind, c.kind) << r.text << "\n" << server.log();
        if (!r.ok()) {
            EXPECT_NE(r.text.find("this program takes"), std::string::npos) << r.text;
        } else {
            EXPECT_EQ(session.hostKey().algorithm, c.algorithm);
            EXPECT_EQ(session.hostKey().trust, sftp::HostKeyTrust::Pinned);
        }
    }
}

// A server that takes the connection and never says a word.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(SftpStop, TheStopHookEndsAWaitOnAServerThatNeverAnswers) {
    SilentServer silent;
    struct Case {
        const char* what;
        bool hook;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"stop order", true, ErrorKind::Cancelled},
        {"no hook: the reply timeout", false, ErrorKind::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sftp::Session session;
        std::optional<Clock::time_point> stoppedAt;
        int calls = 0;
        if (c.hook) {
            session.setWaitHook([&] {
                // The order comes after a few turns of the host's events.
                if (++calls == 5) stoppedAt = Clock::now();
                return stoppedAt.has_value();
            });
        }
        sftp::OpenOptions o;
        o.host = "127.0.0.1";
        o.port = silent.port();
        o.user = "nobody";
        o.password = "secret-password";
        o.timeouts.replyMs = c.hook ? 60000 : 1000;
        const auto start = Clock::now();
        const sftp::Result r = session.open(o);
        const auto end = Clock::now();
        EXPECT_EQ(r.kind, c.kind) << r.text;
        EXPECT_FALSE(session.isOpen());
        EXPECT_EQ(r.text.find(o.password), std::string::npos);
        if (c.hook) {
            ASSERT_TRUE(stoppedAt.has_value());
            EXPECT_LT(end - *stoppedAt, std::chrono::seconds(2));
        } else {
            EXPECT_GE(end - start, std::chrono::milliseconds(1000));
            EXPECT_NE(r.text.find("no answer from the server within 1 s"), std::string::npos)
                << r.text;
        }
    }
}

}  // namespace
