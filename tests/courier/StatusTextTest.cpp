// What the operator reads: the English state, status and error lines for each state of the
// connection and the transfer, the link states behind the tray icon, the pause, and the
// activity log's line for each event. Against a real server and a refusing port.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "SandboxFixture.h"
#include "base/SizeText.h"
#include "courier/RunContext.h"
#include "store/Keys.h"

namespace couriertest {
namespace {

using namespace std::chrono_literals;

class StatusTextTest : public SandboxTest {
  protected:
    bool Logged(const std::string& line) const {
        const auto lines = ActivityLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool LoggedStart(const std::string& start) const {
        const auto lines = ActivityLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }
};

TEST_F(StatusTextTest, ConnectionStatesInEnglish) {
    ClosedPort closed;
    // As start-up and the start-over read them.
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kUser, "courier");
    SetConfig(keys::kPassword, "pw-Secret42");
    courier_->useServer("127.0.0.1", "courier", "pw-Secret42");
    UsePort(closed.port());
    courier_->connection().dropConnectionForTesting();
    const std::string refused =
        "Cannot connect to 127.0.0.1:" + std::to_string(closed.port()) + ": connection refused";
    const QString at = QString::fromStdString(clk::FormatDateTime(Now()));

    courier_->connection().attempt();
    EXPECT_EQ(State(), "Cannot reach the FTP server: attempt 2 in 3 s");
    EXPECT_EQ(Shown().link, courier::LinkState::Failing);
    EXPECT_EQ(Shown().statusLine.toStdString(), refused);
    EXPECT_EQ(Shown().lastError.toStdString(), refused);
    EXPECT_EQ(Shown().lastErrorAt, at);
    EXPECT_EQ(Shown().lastErrorLine, "Last error (" + at + "): " + QString::fromStdString(refused));
    EXPECT_TRUE(Logged("Connect attempt 1 failed (next attempt in 3 s): " + refused));
    // The wait counts down; the attempt itself says which one it is.
    Advance(1s);
    courier_->connection().attempt();
    EXPECT_EQ(State(), "Cannot reach the FTP server: attempt 2 in 2 s");
    const size_t shownBefore = view_.stateLines.size();
    AttemptWhenDue();
    EXPECT_NE(std::find(view_.stateLines.begin() + static_cast<std::ptrdiff_t>(shownBefore),
                        view_.stateLines.end(), "Reconnecting (attempt 2)..."),
              view_.stateLines.end());
    EXPECT_EQ(State(), "Cannot reach the FTP server: attempt 3 in 6 s");
    EXPECT_TRUE(Logged("Connect attempt 2 failed (next attempt in 6 s): " + refused));

    for (int i = 3; i <= 11; ++i) AttemptWhenDue();
    EXPECT_EQ(State(), "Cannot reach the FTP server: attempt 12 in 60 s");
    EXPECT_TRUE(Logged("Connect attempt 11 failed (next attempt in 60 s): " + refused));
    AttemptWhenDue();
    EXPECT_TRUE(
        Logged("Starting over after 11 failed attempts in a row: reading the settings "
               "again"));
    EXPECT_EQ(Shown().link, courier::LinkState::Failing);

    ftptest::FtpServer server;
    Connect(server);
    EXPECT_EQ(State(), "Connected to the FTP server");
    EXPECT_EQ(Shown().link, courier::LinkState::Connected);
    EXPECT_TRUE(Logged("Connected to 127.0.0.1:" + std::to_string(server.port()) + " as courier"));
    // The last error stays for the operator after the connection came back.
    EXPECT_EQ(Shown().lastError.toStdString(), refused);
    for (const auto& line : ActivityLines()) EXPECT_EQ(line.find("pw-Secret42"), std::string::npos);
}

TEST_F(StatusTextTest, RefusedLoginIsSaidSo) {
    ftptest::FtpServer server;
    UseServer(server);
    SetConfig(keys::kPassword, "wrong");
    courier_->useServer("127.0.0.1", "courier", "wrong");
    courier_->connection().attempt();
    EXPECT_EQ(Shown().lastError, "Login refused: 530 Authentication failed.");
    EXPECT_TRUE(
        Logged("Connect attempt 1 failed (next attempt in 60 s): Login refused: 530 "
               "Authentication failed."));
}

TEST_F(StatusTextTest, TransferLinesFollowTheData) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("call-0001.wav", std::string(3'000'000, 'a'));
    Enqueue(local, "call-0001.wav");
    view_.statusLines.clear();
    view_.links.clear();

    courier_->upload().tick();

    const auto& lines = view_.statusLines;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Sending call-0001.wav (3.0 MB)");
    const auto sending = std::count_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith("Sending call-0001.wav (") && l.contains(" of 3.0 MB, ") &&
               l.endsWith("/s)");
    });
    EXPECT_GE(sending, 1);
    // Throttled: far fewer lines than the file's 11,765 chunks.
    EXPECT_LT(lines.size(), 200u);
    EXPECT_TRUE(lines[lines.size() - 2].startsWith("Sending call-0001.wav (3.0 of 3.0 MB, "))
        << lines[lines.size() - 2].toStdString();
    // The time taken, on the monotonic clock.
    EXPECT_TRUE(lines.back().startsWith("Sent in ") && lines.back().endsWith(" s"))
        << lines.back().toStdString();
    EXPECT_EQ(view_.links, (std::vector<courier::LinkState>{courier::LinkState::Sending,
                                                            courier::LinkState::Connected}));
    EXPECT_TRUE(Shown().transfer.name.isEmpty());
    EXPECT_EQ(Shown().queueLine, "Queue: 0 waiting, 0 given up");
    EXPECT_TRUE(LoggedStart("Sent " + local + " as call-0001.wav (3000000 bytes) in "));
}

TEST_F(StatusTextTest, FailedAndGivenUpUploadsAreLogged) {
    ftptest::FtpServer server({.args = {"--stor-fail-code", "553"}});
    const std::string local = MakeLocalFile("refused.wav", "abc");
    SetNamedPair(local, "refused.wav");
    for (int i = 0; i < 3; ++i) {
        Advance(std::chrono::minutes(10));  // the retry is due
        Connect(server);
        courier_->upload().tick();
        EXPECT_EQ(Shown().link, courier::LinkState::Failing);
    }
    const std::string why = "Server 127.0.0.1:" + std::to_string(server.port()) +
                            " refused starting to send refused.wav.ftpcourier-part: 553";
    EXPECT_TRUE(LoggedStart("Upload of " + local + " as refused.wav failed: " + why));
    EXPECT_TRUE(
        LoggedStart("Gave up " + local + " as refused.wav after 3 failed attempts: " + why));
    EXPECT_TRUE(Shown().lastError.startsWith(QString::fromStdString(why)));
}

// The queue line counts every pair still to go: a request from the moment it is taken,
// the pair in hand, and one that failed and waits for its retry.
TEST_F(StatusTextTest, QueueCountHoldsThePairInHandAndTheOneWaitingForItsRetry) {
    ftptest::FtpServer server({.args = {"--refuse-first-stor", "451"}});
    Connect(server);
    const std::string local = MakeLocalFile("call-17.wav", "seventeen");
    SetNamedPair(local, "call-17.wav");
    SetFlag(keys::kUploadRequest, keys::kTrue);
    ASSERT_TRUE(courier_->upload().takeNamedRequest());
    EXPECT_EQ(Shown().queueLength, 1);
    EXPECT_EQ(Shown().queueLine, "Queue: 1 waiting, 0 given up");

    courier_->upload().tick();  // refused: it waits for its retry
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Shown().link, courier::LinkState::Failing);
    EXPECT_EQ(Shown().queueLine, "Queue: 1 waiting, 0 given up");

    Advance(std::chrono::minutes(10));  // the retry is due
    Connect(server);
    EXPECT_EQ(Shown().queueLine, "Queue: 1 waiting, 0 given up");
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/call-17.wav"), "seventeen");
    EXPECT_EQ(Shown().queueLine, "Queue: 0 waiting, 0 given up");
}

TEST_F(StatusTextTest, PauseKeepsTheSessionAndResumeSends) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("later.wav", "later");
    Enqueue(local, "later.wav");

    courier_->setPaused(true);
    courier_->upload().tick();
    EXPECT_EQ(State(), "Paused");
    EXPECT_EQ(Shown().link, courier::LinkState::Paused);
    EXPECT_TRUE(Shown().paused);
    EXPECT_EQ(QueueRows().size(), 1u);
    EXPECT_TRUE(courier_->session()->IsConnected());
    EXPECT_TRUE(courier_->connection().connected());

    courier_->setPaused(false);
    EXPECT_EQ(State(), "Connected to the FTP server");
    EXPECT_EQ(Shown().link, courier::LinkState::Connected);
    EXPECT_TRUE(courier_->upload().nextTick().active);
    courier_->upload().tick();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/later.wav"), "later");
    EXPECT_TRUE(Logged("Uploads paused"));
    EXPECT_TRUE(Logged("Uploads resumed"));
}

// With nothing attempted (automatic connecting off) the state line shows the pause, and
// after it again that nothing is attempted.
TEST_F(StatusTextTest, PauseWithoutAttemptsShowsOnTheStateLineAndEnds) {
    ASSERT_EQ(Shown().link, courier::LinkState::Off);
    courier_->setPaused(true);
    EXPECT_EQ(State(), "Paused");
    EXPECT_EQ(Shown().link, courier::LinkState::Off);  // no session to be paused on
    courier_->setPaused(false);
    EXPECT_EQ(State(), "Automatic connecting is off");
}

TEST(SizeText, BytesForPeople) {
    const std::pair<int64_t, const char*> rows[] = {
        {0, "0 bytes"},        {999, "999 bytes"},        {1000, "1.0 KB"},
        {1234, "1.2 KB"},      {999'949, "999.9 KB"},     {999'950, "1.0 MB"},
        {3'000'000, "3.0 MB"}, {2'147'483'648, "2.1 GB"}, {1'099'511'627'776, "1.1 TB"},
    };
    for (const auto& [size, text] : rows) EXPECT_EQ(courier::SizeText(size), text) << size;
    // The part sent, as the failure texts give it: in the unit of the whole.
    const std::tuple<int64_t, int64_t, const char*> parts[] = {
        {5, 999, "5 of 999 bytes"},
        {1'234'567, 3'000'000, "1.2 of 3.0 MB"},
        {999, 999'950, "0.0 of 1.0 MB"},
        {4'100'000'000, 4'200'000'000, "4.1 of 4.2 GB"},
    };
    for (const auto& [done, total, text] : parts) {
        EXPECT_EQ(base::PartOfText(done, total), text) << done << " of " << total;
    }
}

// Every failure in words, the same in the status line, the last error and the activity log:
// what failed, where and why, with no number standing alone and no call's name.
TEST_F(StatusTextTest, FailuresReadInWordsEverywhere) {
    const auto plain = [](const std::string& text) {
        for (const char* bad : {"error code", "Internet", "FtpOpenFile", "FtpFind", "Message:"}) {
            if (text.find(bad) != std::string::npos) return false;
        }
        return true;
    };
    const auto expectShownAndLogged = [&](const std::string& text, const std::string& logged) {
        EXPECT_EQ(Shown().lastError.toStdString(), text);
        EXPECT_EQ(Shown().statusLine.toStdString(), text);
        EXPECT_TRUE(LoggedStart(logged + text)) << logged + text;
        EXPECT_TRUE(plain(text)) << text;
    };
    // The connect attempts: refused, unknown host, no greeting, login refused, folder refused.
    {
        ClosedPort closed;
        courier_->useServer("127.0.0.1", "courier", "pw-Secret42");
        UsePort(closed.port());
        courier_->connection().dropConnectionForTesting();
        AttemptWhenDue();
        expectShownAndLogged(
            "Cannot connect to 127.0.0.1:" + std::to_string(closed.port()) + ": connection refused",
            "Connect attempt 1 failed (next attempt in 3 s): ");
    }
    courier_->useServer("no-such-host.invalid", "courier", "pw-Secret42");
    AttemptWhenDue();
    expectShownAndLogged("Cannot find the server no-such-host.invalid: unknown host name",
                         "Connect attempt 2 failed (next attempt in 6 s): ");
    {
        ftptest::FtpServer server;
        courier_->useServer("127.0.0.1", "courier", "Not-The-Password7");
        UsePort(server.port());
        AttemptWhenDue();
        expectShownAndLogged("Login refused: 530 Authentication failed.",
                             "Connect attempt 3 failed (next attempt in 60 s): ");
        testsupport::WriteFileBytes(server.root() + "/calls", "a file, no folder");
        SetConfig(keys::kRemoteDir, "/calls");
        courier_->useServer("127.0.0.1", server.user(), server.password());
        AttemptWhenDue();
        const std::string folder = Shown().lastError.toStdString();
        EXPECT_EQ(folder.rfind("Cannot enter remote folder /calls: 5", 0), 0u) << folder;
        EXPECT_TRUE(LoggedStart("Connect attempt 4 failed (next attempt in 24 s): " + folder));
        EXPECT_TRUE(plain(folder)) << folder;
        SetConfig(keys::kRemoteDir, "");
    }
    // The uploads: refused by the server, cut in the middle of the data.
    {
        ftptest::FtpServer server({.args = {"--stor-fail-code", "553"}});
        const std::string local = MakeLocalFile("refused.wav", "abc");
        SetNamedPair(local, "refused.wav");
        Connect(server);
        courier_->upload().tick();
        expectShownAndLogged("Server 127.0.0.1:" + std::to_string(server.port()) +
                                 " refused starting to send refused.wav.ftpcourier-part: 553 "
                                 "Refused by test server.",
                             "Upload of " + local + " as refused.wav failed: ");
    }
}

}  // namespace
}  // namespace couriertest
