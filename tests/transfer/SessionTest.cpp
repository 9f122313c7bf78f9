// The transfer seam over SFTP against a real OpenSSH sshd: what the program relies on beyond
// the SFTP library itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "NeedServer.h"
#include "Sshd.h"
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

}  // namespace
