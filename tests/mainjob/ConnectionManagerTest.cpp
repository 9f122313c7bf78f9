// Timer4 (connect attempts) and Timer2 (the restart countdown) against a real server and
// a port that refuses connections, with the injected clock.
#include <QLabel>
#include <algorithm>

#include "ServiceFixture.h"
#include "ftp/cFTP.h"
#include "service/Globals.h"
#include "store/Keys.h"
#include "support/Files.h"

namespace mainjob {
namespace {

using namespace std::chrono_literals;

class ConnectionManagerTest : public ServiceTest {
  protected:
    // N failed attempts against a port that refuses; each leaves the retry state.
    void FailAttempts(int n, const ClosedPort& closed) {
        UsePort(closed.port());
        for (int i = 0; i < n; ++i) form_->Timer4_Timer();
    }
    QString Retry(int n) const { return form_->Str(432) + QString::number(n) + ")..."; }
    QString Countdown(long long left) const {
        return form_->Str(435) + QString::number(left) + " S";
    }
    // Gives up after eleven failures; returns with Timer2 armed.
    void GiveUp() {
        ClosedPort closed;
        gServerName = "127.0.0.1";
        form_->Timer4.start();
        FailAttempts(11, closed);
        ASSERT_TRUE(form_->Timer2.isActive());
    }
};

TEST_F(ConnectionManagerTest, UnreachableServerRetriesElevenTimesThenCountsDownAndExits) {
    ClosedPort closed;
    gServerName = "127.0.0.1";
    form_->mUser = "courier";
    form_->mPassword = "pw-Secret42";
    UsePort(closed.port());
    form_->Timer4.start();
    for (int attempt = 1; attempt <= 10; ++attempt) {
        form_->Timer4_Timer();
        EXPECT_EQ(State(), Retry(attempt));
        EXPECT_EQ(form_->mRetryCount, attempt + 1);
        EXPECT_TRUE(form_->Timer4.isActive());
        EXPECT_FALSE(gConnected);
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
        EXPECT_EQ(form_->Label2->text().toStdString(), form_->mFTP->GetLastErrorMessage());
        EXPECT_FALSE(form_->Label2->text().isEmpty());
        EXPECT_EQ(form_->Label2->toolTip(), form_->Label2->text());
        EXPECT_FALSE(form_->Label2->text().contains("pw-Secret42"));
    }
    Advance(400ms);  // giving up notes the whole second
    form_->Timer4_Timer();
    EXPECT_EQ(State(), "FTP Server" + form_->Str(428));
    EXPECT_FALSE(form_->Timer4.isActive());
    EXPECT_TRUE(form_->Timer2.isActive());
    EXPECT_EQ(form_->mRetryCount, 1);
    EXPECT_EQ(form_->mGaveUpAt, std::chrono::floor<std::chrono::seconds>(Now()));

    struct Row {
        std::chrono::milliseconds after;  // since giving up
        QString state;
    };
    const std::vector<Row> rows = {
        {600ms, Countdown(300)}, {1s, Countdown(299)}, {299s, Countdown(1)}};
    for (const Row& row : rows) {
        Advance(row.after - (Now() - form_->mGaveUpAt));
        form_->Timer2_Timer();
        EXPECT_EQ(State(), row.state) << row.after.count();
        EXPECT_FALSE(form_->Unloaded());
    }
    Advance(1s);
    form_->Timer2_Timer();
    EXPECT_TRUE(form_->Unloaded());
    EXPECT_EQ(form_->ExitCode(), 75);
    EXPECT_FALSE(form_->Timer2.isActive());
}

TEST_F(ConnectionManagerTest, SuccessOnTheFifthAttemptResetsTheCount) {
    ftptest::FtpServer server;
    ClosedPort closed;
    UseServer(server);
    form_->Timer4.start();
    FailAttempts(4, closed);
    EXPECT_EQ(State(), Retry(4));

    UsePort(server.port());
    form_->Timer4_Timer();
    EXPECT_EQ(State(), "FTP Server" + form_->Str(427));
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
    EXPECT_TRUE(gConnected);
    EXPECT_FALSE(form_->Timer4.isActive());
    EXPECT_TRUE(form_->Timer5.isActive());
    EXPECT_EQ(form_->mRetryCount, 1);
    EXPECT_TRUE(form_->Label2->text().isEmpty());
    EXPECT_TRUE(form_->Label2->toolTip().isEmpty());

    // A later loss gets eleven attempts again.
    form_->Timer4.start();
    FailAttempts(10, closed);
    EXPECT_EQ(State(), Retry(10));
    EXPECT_TRUE(form_->Timer4.isActive());
    FailAttempts(1, closed);
    EXPECT_TRUE(form_->Timer2.isActive());
}

TEST_F(ConnectionManagerTest, RemoteFolderIsEnteredAndARejectedOneStillHandsOver) {
    struct Row {
        std::string path, expectedCommand;
    };
    const std::vector<Row> rows = {
        {"", "CWD /"}, {"inbox", "CWD inbox"}, {"no-such-folder", "CWD no-such-folder"}};
    ftptest::FtpServer server;
    std::filesystem::create_directory(server.root() + "/inbox");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        SetConfig(keys::kRemoteDir, row.path);
        gConnected = false;
        form_->Timer5.stop();
        Connect(server);
        const auto commands = server.commands();
        const auto cwd = std::find_if(commands.rbegin(), commands.rend(),
                                      [](auto& c) { return c.rfind("CWD", 0) == 0; });
        ASSERT_NE(cwd, commands.rend());
        EXPECT_EQ(*cwd, row.expectedCommand);
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
        EXPECT_EQ(State(), "FTP Server" + form_->Str(427));
    }
    // The rejected folder left the session in the login folder: uploads land there.
    const std::string local = MakeLocalFile("a.bin", "abc");
    ASSERT_TRUE(form_->mFTP->FTPUploadFile(local, "a.bin"));
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/inbox/a.bin"), "");
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/a.bin"), "abc");
}

TEST_F(ConnectionManagerTest, ClockSetBackLengthensTheCountdown) {
    GiveUp();
    const clk::TimePoint gaveUp = form_->mGaveUpAt;
    Advance(-10s);
    form_->Timer2_Timer();
    EXPECT_EQ(State(), Countdown(310));
    EXPECT_FALSE(form_->Unloaded());
    Advance(gaveUp + 299s - Now());
    form_->Timer2_Timer();
    EXPECT_EQ(State(), Countdown(1));
    Advance(1s);
    form_->Timer2_Timer();
    EXPECT_TRUE(form_->Unloaded());
    EXPECT_EQ(form_->ExitCode(), 75);
}

TEST_F(ConnectionManagerTest, StoreFailureIsLoggedAndTheNextTickTriesAgain) {
    ClosedPort closed;
    gServerName = "127.0.0.1";
    UsePort(closed.port());
    form_->Timer4.start();
    BreakStore();
    form_->Timer4_Timer();
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("Timer4")) << lines.back();
    EXPECT_TRUE(form_->Timer4.isActive());
}

}  // namespace
}  // namespace mainjob
