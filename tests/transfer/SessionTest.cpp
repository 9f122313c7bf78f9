// The transfer seam over SFTP against a real OpenSSH sshd: what the program relies on beyond
// the SFTP library itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "NeedServer.h"
#include "Sshd.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "transfer/Session.h"

namespace {

class SftpSeamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FTPTEST_NEED_SSHD();
        server = std::make_unique<ftptest::Sshd>();
    }

    transfer::SessionConfig Config() const {
        transfer::SessionConfig c;
        c.server = "127.0.0.1";
        c.port = static_cast<uint16_t>(server->port());
        c.user = server->user();
        c.identityFile = server->identityFile();
        return c;
    }

    std::unique_ptr<ftptest::Sshd> server;
    testsupport::TempDir local{"ftpcourier-seam-local"};
};

// The key a login took on first use is the one every reopen of that session must meet: the
// idle check's reopen after a lost connection refuses another key, as a new attempt would.
TEST_F(SftpSeamTest, AReopenHoldsToTheHostKeyTheFirstLoginTook) {
    const auto session = transfer::MakeSession(store::Protocol::Sftp);
    ASSERT_TRUE(session->OpenConnection(Config())) << session->GetLastErrorMessage();
    EXPECT_EQ(session->TrustOutcome().state, transfer::Security::HostKeyPinnedNow);
    const std::string pinned = server->fingerprint();
    ASSERT_EQ(session->Learnt().size(), 1u);
    EXPECT_EQ(session->Learnt()[0].value, pinned);
    ASSERT_TRUE(session->EnterFolder(""));

    server->killSessions();  // the connection is lost
    ASSERT_TRUE(server->sessionsEnded(std::chrono::seconds(10)));
    server->changeHostKey();
    EXPECT_FALSE(session->CheckConnection());
    const std::string error = session->GetLastErrorMessage();
    EXPECT_NE(error.find(pinned), std::string::npos) << error;
    EXPECT_NE(error.find(server->fingerprint()), std::string::npos) << error;
    EXPECT_FALSE(session->IsConnected());
}

// A failed delivery over SFTP reads as the FTP client words its own: where, what was being
// sent and how far it got, in words and on one line, without the SSH library's wording.
TEST_F(SftpSeamTest, FailedDeliveriesReadLikeTheFtpOnes) {
    namespace fs = std::filesystem;
    enum class Fault { Cut, Stop, GrowsOnTheServer, PartialNameIsAFolder, ReadOnlyFolder, Closed };
    struct Case {
        const char* what;
        Fault fault;
        std::string remote;
        transfer::Delivery delivery;
        std::string words;  // a regular expression for the whole text; P: the server's port
    };
    const std::string ro = server->root() + "/ro";
    fs::create_directory(ro);
    server->giveToUser(ro);
    chmod(ro.c_str(), 0555);
    fs::create_directory(server->root() + "/busy.wav.ftpcourier-part");
    using transfer::Delivery;
    const Case cases[] = {
        {"the connection cut", Fault::Cut, "cut.wav", Delivery::Transient,
         R"(Connection to 127\.0\.0\.1:P lost while sending cut\.wav \([0-9]\.[0-9] of 3\.0 MB sent\))"},
        {"the stop order", Fault::Stop, "stop.wav", Delivery::Transient,
         R"(Stopped while sending stop\.wav \([0-9]\.[0-9] of 3\.0 MB sent\))"},
        {"another size on the server", Fault::GrowsOnTheServer, "grown.wav", Delivery::Transient,
         R"(Server 127\.0\.0\.1:P holds another size than was sent while sending grown\.wav )"
         R"(\(3\.0 of 3\.0 MB sent\): grown\.wav\.ftpcourier-part holds 3000101 bytes on the )"
         R"(server, the file 3000000)"},
        {"a failure of the server", Fault::PartialNameIsAFolder, "busy.wav", Delivery::Transient,
         R"(Server 127\.0\.0\.1:P failed sending busy\.wav \(0\.0 of 3\.0 MB sent\): open )"
         R"(/.*/busy\.wav\.ftpcourier-part: failure)"},
        {"a folder that may not be written", Fault::ReadOnlyFolder, "ro/x.wav", Delivery::Refused,
         R"(Server 127\.0\.0\.1:P refused sending ro/x\.wav: open /.*/ro/x\.wav\.ftpcourier-part: )"
         R"(permission denied)"},
        {"no session", Fault::Closed, "closed.wav", Delivery::Transient,
         R"(Not connected to 127\.0\.0\.1:P while sending closed\.wav)"},
    };
    const std::string bytes(3'000'000, 'x');
    const std::string path = local.path() + "/call.wav";
    testsupport::WriteFileBytes(path, bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto session = transfer::MakeSession(store::Protocol::Sftp);
        bool stop = false;
        session->SetWaitHook([&] { return stop; });
        ASSERT_TRUE(session->OpenConnection(Config())) << session->GetLastErrorMessage();
        ASSERT_TRUE(session->EnterFolder(""));
        bool faulted = false;
        // At the first write acknowledged: more writes are on the way, the size not asked yet.
        session->SetProgressHandler([&](int64_t&, int64_t&) {
            if (std::exchange(faulted, true)) return;
            if (c.fault == Fault::Cut) server->killSessions();
            if (c.fault == Fault::Stop) stop = true;
            if (c.fault == Fault::GrowsOnTheServer) {
                const std::string partial = server->root() + "/grown.wav.ftpcourier-part";
                const int fd = ::open(partial.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(pwrite(fd, "!", 1, 3'000'100), 1);
                ::close(fd);
            }
        });
        if (c.fault == Fault::Closed) session->CloseConnection();
        EXPECT_EQ(session->DeliverFile(path, c.remote), c.delivery);
        const std::string words = std::regex_replace(c.words, std::regex(":P "),
                                                     ":" + std::to_string(server->port()) + " ");
        const std::string error = session->GetLastErrorMessage();
        EXPECT_TRUE(std::regex_match(error, std::regex(words))) << error << "\n" << words;
        EXPECT_FALSE(fs::exists(server->root() + "/" + c.remote));
    }
    // A size that did not match leaves no partial file to resume from.
    EXPECT_FALSE(fs::exists(server->root() + "/grown.wav.ftpcourier-part"));
}

}  // namespace
