// The connection manager: connect attempts and the restart countdown against a real server and
// a port that refuses connections, with the injected clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "SandboxFixture.h"
#include "TestCertificate.h"
#include "ftp/TlsSettings.h"
#include "ftp/cFTP.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/Files.h"

namespace couriertest {
namespace {

using namespace std::chrono_literals;

class ConnectionManagerTest : public SandboxTest {
  protected:
    // N failed attempts against a port that refuses; each leaves the retry state.
    void FailAttempts(int n, const ClosedPort& closed) {
        UsePort(closed.port());
        for (int i = 0; i < n; ++i) courier_->connection().attempt();
    }
    // The state line after N failed attempts: the next one is N + 1 of 11.
    QString Retry(int n) const { return courier_->text(432).arg(n + 1).arg(11); }
    QString Countdown(long long left) const { return courier_->text(435).arg(left); }
    // Gives up after eleven failures; returns with the countdown armed.
    void GiveUp() {
        ClosedPort closed;
        courier_->stateForTesting().serverName = "127.0.0.1";
        courier_->connection().attemptTimer().start();
        FailAttempts(11, closed);
        ASSERT_TRUE(courier_->connection().countdownTimer().isActive());
    }
};

TEST_F(ConnectionManagerTest, UnreachableServerRetriesElevenTimesThenCountsDownAndExits) {
    ClosedPort closed;
    courier_->useServer("127.0.0.1", "courier", "pw-Secret42");
    UsePort(closed.port());
    courier_->connection().attemptTimer().start();
    for (int attempt = 1; attempt <= 10; ++attempt) {
        courier_->connection().attempt();
        EXPECT_EQ(State(), Retry(attempt));
        EXPECT_EQ(courier_->connection().nextAttempt(), attempt + 1);
        EXPECT_TRUE(courier_->connection().attemptTimer().isActive());
        EXPECT_FALSE(courier_->state().connected);
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
        EXPECT_EQ(Shown().statusLine.toStdString(), courier_->session()->GetLastErrorMessage());
        EXPECT_FALSE(Shown().statusLine.isEmpty());
        EXPECT_EQ(Shown().statusTip, Shown().statusLine);
        EXPECT_FALSE(Shown().statusLine.contains("pw-Secret42"));
    }
    Advance(400ms);  // giving up notes the whole second
    courier_->connection().attempt();
    EXPECT_EQ(State(), courier_->text(428));
    EXPECT_FALSE(courier_->connection().attemptTimer().isActive());
    EXPECT_TRUE(courier_->connection().countdownTimer().isActive());
    EXPECT_EQ(courier_->connection().nextAttempt(), 1);
    EXPECT_EQ(courier_->connection().gaveUpAt(), std::chrono::floor<std::chrono::seconds>(Now()));

    struct Row {
        std::chrono::milliseconds after;  // since giving up
        QString state;
    };
    const std::vector<Row> rows = {
        {600ms, Countdown(300)}, {1s, Countdown(299)}, {299s, Countdown(1)}};
    for (const Row& row : rows) {
        Advance(row.after - (Now() - courier_->connection().gaveUpAt()));
        courier_->connection().countdownTick();
        EXPECT_EQ(State(), row.state) << row.after.count();
        EXPECT_FALSE(courier_->stopped());
    }
    Advance(1s);
    courier_->connection().countdownTick();
    EXPECT_TRUE(courier_->stopped());
    EXPECT_EQ(courier_->exitCode(), 75);
    EXPECT_FALSE(courier_->connection().countdownTimer().isActive());
}

// "Pots" is read at every attempt and used as given; a value that is no port from 1 to
// 65535 fails the attempt before any connection, is logged once (again only when it
// changes) and is named on the state line.
TEST_F(ConnectionManagerTest, PortSettingIsReadAtEveryAttempt) {
    ftptest::FtpServer server;
    UseServer(server);
    const std::string port = std::to_string(server.port());
    struct Row {
        std::string pots;
        bool connects;
        bool logged;  // a new log line
    };
    const std::vector<Row> rows = {
        {port, true, false},       {" " + port + " ", true, false},
        {port + "x", false, true}, {port + "x", false, false},
        {"99999", false, true},    {"-1", false, true},
        {"0", false, true},        {port, true, false},
        {"abc", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pots);
        const size_t logBefore = LogLines().size();
        // The QUIT of the session that an earlier row opened is all the server may see.
        const auto sent = [&] {
            const auto commands = server.commands();
            return std::count_if(commands.begin(), commands.end(),
                                 [](const std::string& c) { return c != "QUIT"; });
        };
        const auto commandsBefore = sent();
        SetConfig(keys::kPort, row.pots);
        courier_->stateForTesting().connected = false;
        courier_->connection().attemptTimer().start();
        courier_->connection().attempt();
        EXPECT_EQ(courier_->state().connected, row.connects) << Shown().statusLine.toStdString();
        const auto log = LogLines();
        ASSERT_EQ(log.size(), logBefore + (row.logged ? 1 : 0));
        if (row.connects) {
            EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
            continue;
        }
        const std::string problem =
            "setting \"Pots\" (\"" + row.pots + "\") is not a port number from 1 to 65535";
        if (row.logged) {
            EXPECT_TRUE(log.back().ends_with("> " + problem + "OpenConnection")) << log.back();
        }
        EXPECT_EQ(State().toStdString(), courier_->text(454).toStdString() + problem);
        EXPECT_EQ(Shown().statusLine.toStdString(), problem);
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
        EXPECT_FALSE(courier_->session()->IsConnected());
        EXPECT_EQ(sent(), commandsBefore);
    }
    for (const auto& line : LogLines()) EXPECT_EQ(line.find(server.password()), std::string::npos);
}

// A port above 32767 is the server's port, not a 16-bit overflow.
TEST_F(ConnectionManagerTest, PortAbove32767IsUsedAsGiven) {
    int high = 0;
    {
        // A free port from the kernel's ephemeral range (32768 and up).
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        high = ntohs(a.sin_port);
        close(fd);
    }
    if (high <= 32767) GTEST_SKIP() << "the ephemeral range starts below 32768 here";
    ftptest::FtpServer server({.args = {"--port", std::to_string(high)}});
    ASSERT_EQ(server.port(), high);
    Connect(server);
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
}

// Settings read at start-up that cannot work are named the same way.
TEST_F(ConnectionManagerTest, ServerOrUserThatCannotWorkIsNamed) {
    ftptest::FtpServer server;
    UseServer(server);
    struct Row {
        std::string server, user, named;
    };
    const std::vector<Row> rows = {
        {"", server.user(), "setting \"Server\" is empty"},
        {"ftp example.com", server.user(), "setting \"Server\" (\"ftp example.com\")"},
        {"127.0.0.1\r\n", server.user(), "setting \"Server\" (\"127.0.0.1??\")"},
        {"127.0.0.1", server.user() + "\r\nDELE x", "setting \"User\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.server + "|" + row.user));
        courier_->useServer(row.server, row.user, server.password());
        courier_->connection().attemptTimer().start();
        courier_->connection().attempt();
        EXPECT_FALSE(courier_->state().connected);
        EXPECT_EQ(State().toStdString().rfind(courier_->text(454).toStdString() + row.named, 0), 0u)
            << State().toStdString();
        EXPECT_TRUE(LogLines().back().ends_with("OpenConnection")) << LogLines().back();
    }
    EXPECT_TRUE(server.commands().empty());
}

// A refused login is no network fault: the next attempts wait 60 s each on the injected
// clock, and the state line and "FTP_OpenConnection" say that the login was refused.
TEST_F(ConnectionManagerTest, RefusedLoginWaitsSixtySecondsBetweenAttempts) {
    ftptest::FtpServer server;
    UseServer(server);
    courier_->useServer("127.0.0.1", server.user(), "wrong-password");
    const auto logins = [&] {
        const auto commands = server.commands();
        return std::count_if(commands.begin(), commands.end(),
                             [](const std::string& c) { return c.rfind("PASS", 0) == 0; });
    };
    const QString waiting = courier_->text(453);
    courier_->connection().attemptTimer().start();
    courier_->connection().attempt();
    EXPECT_EQ(logins(), 1);
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kLoginRefused);
    EXPECT_EQ(State(), waiting.arg(60));
    EXPECT_TRUE(Shown().statusLine.startsWith("Login refused: 530"))
        << Shown().statusLine.toStdString();
    ASSERT_TRUE(courier_->connection().loginRefusedAt());
    EXPECT_EQ(*courier_->connection().loginRefusedAt(), Now());
    EXPECT_EQ(courier_->connection().nextAttempt(), 2);

    // The 3 s ticks of the next minute try nothing; they count the wait down.
    for (const auto& [after, left] :
         std::vector<std::pair<std::chrono::seconds, int>>{{3s, 57}, {30s, 30}, {59s, 1}}) {
        Advance(after - (Now() - *courier_->connection().loginRefusedAt()));
        courier_->connection().attempt();
        EXPECT_EQ(logins(), 1);
        EXPECT_EQ(State(), waiting.arg(left));
        EXPECT_EQ(courier_->connection().nextAttempt(), 2);
    }
    Advance(1s);
    courier_->connection().attempt();
    EXPECT_EQ(logins(), 2);
    EXPECT_EQ(courier_->connection().nextAttempt(), 3);

    // The right password (the companion corrected it, the program restarted) gets in at
    // the next attempt after the wait; success forgets the refusal.
    courier_->useServer("127.0.0.1", server.user(), server.password());
    Advance(30s);
    courier_->connection().attempt();
    EXPECT_EQ(logins(), 2);
    Advance(30s);
    courier_->connection().attempt();
    EXPECT_EQ(logins(), 3);
    EXPECT_TRUE(courier_->state().connected);
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
    EXPECT_FALSE(courier_->connection().loginRefusedAt());
}

// A network failure after a refusal goes back to the 3 s cadence.
TEST_F(ConnectionManagerTest, NetworkFailureAfterARefusalRetriesAtTheUsualCadence) {
    ftptest::FtpServer server;
    UseServer(server);
    courier_->useServer("127.0.0.1", server.user(), "wrong-password");
    courier_->connection().attemptTimer().start();
    courier_->connection().attempt();
    ASSERT_TRUE(courier_->connection().loginRefusedAt());
    ClosedPort closed;
    UsePort(closed.port());
    Advance(60s);
    courier_->connection().attempt();
    EXPECT_FALSE(courier_->connection().loginRefusedAt());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_EQ(State(), Retry(2));
    courier_->connection().attempt();  // no wait this time
    EXPECT_EQ(State(), Retry(3));
}

TEST_F(ConnectionManagerTest, SuccessOnTheFifthAttemptResetsTheCount) {
    ftptest::FtpServer server;
    ClosedPort closed;
    UseServer(server);
    courier_->connection().attemptTimer().start();
    FailAttempts(4, closed);
    EXPECT_EQ(State(), Retry(4));

    UsePort(server.port());
    courier_->connection().attempt();
    EXPECT_EQ(State(), courier_->text(427));
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
    EXPECT_TRUE(courier_->state().connected);
    EXPECT_FALSE(courier_->connection().attemptTimer().isActive());
    EXPECT_TRUE(courier_->upload().tickTimer().isActive());
    EXPECT_EQ(courier_->connection().nextAttempt(), 1);
    EXPECT_TRUE(Shown().statusLine.isEmpty());
    EXPECT_TRUE(Shown().statusTip.isEmpty());

    // A later loss gets eleven attempts again.
    courier_->connection().attemptTimer().start();
    FailAttempts(10, closed);
    EXPECT_EQ(State(), Retry(10));
    EXPECT_TRUE(courier_->connection().attemptTimer().isActive());
    FailAttempts(1, closed);
    EXPECT_TRUE(courier_->connection().countdownTimer().isActive());
}

// "PatH" is entered, created one level at a time where it is missing, or the attempt
// fails: no file may go to the login folder instead.
TEST_F(ConnectionManagerTest, RemoteFolderIsEnteredOrCreatedOrTheAttemptFails) {
    struct Row {
        std::string path;
        std::vector<std::string> commands;  // MKD and CWD sent by the attempt
    };
    const std::vector<Row> rows = {
        {"", {"CWD /"}},
        {"inbox", {"CWD inbox"}},
        {"/calls/2026", {"CWD /calls/2026", "MKD /calls", "MKD /calls/2026", "CWD /calls/2026"}},
    };
    ftptest::FtpServer server({.args = {"--read-only-folder", "locked"}});
    std::filesystem::create_directory(server.root() + "/inbox");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        SetConfig(keys::kRemoteDir, row.path);
        courier_->stateForTesting().connected = false;
        courier_->upload().tickTimer().stop();
        const std::size_t before = server.commands().size();
        Connect(server);
        std::vector<std::string> sent;
        const auto commands = server.commands();
        for (std::size_t i = before; i < commands.size(); ++i) {
            if (commands[i].starts_with("CWD") || commands[i].starts_with("MKD"))
                sent.push_back(commands[i]);
        }
        EXPECT_EQ(sent, row.commands);
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
        EXPECT_EQ(State(), courier_->text(427));
    }
    const std::string local = MakeLocalFile("a.bin", "abc");
    SetNamedPair(local, "a.bin");
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/calls/2026/a.bin"), "abc");

    // A folder that cannot be made: the attempt fails, and says which folder and why.
    SetConfig(keys::kRemoteDir, "/locked/2026");
    courier_->stateForTesting().connected = false;
    courier_->connection().attemptTimer().start();
    courier_->connection().attempt();
    EXPECT_FALSE(courier_->state().connected);
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_TRUE(courier_->connection().attemptTimer().isActive());
    EXPECT_TRUE(Shown().statusLine.startsWith("Cannot enter remote folder /locked/2026: 550 "))
        << Shown().statusLine.toStdString();
    EXPECT_FALSE(courier_->session()->IsConnected());
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/locked/2026"));
}

// While idle, the session is checked every minute; one that is gone is reported at once
// and handed to the attempts, as after a failed upload.
TEST_F(ConnectionManagerTest, IdleCheckReportsASessionThatIsGone) {
    ftptest::FtpServer server;
    Connect(server);
    QTimer& idle = courier_->connection().idleTimer();
    EXPECT_TRUE(idle.isActive());
    EXPECT_EQ(idle.interval(), 60000);
    courier_->connection().checkIdle();
    EXPECT_EQ(server.commands().back(), "NOOP");
    EXPECT_TRUE(courier_->state().connected);
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);

    // A check while an upload runs sends nothing.
    courier_->stateForTesting().uploading = true;
    const std::size_t before = server.commands().size();
    courier_->connection().checkIdle();
    EXPECT_EQ(server.commands().size(), before);
    courier_->stateForTesting().uploading = false;

    server.stop();
    courier_->connection().checkIdle();
    EXPECT_FALSE(courier_->state().connected);
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_EQ(State(), courier_->text(430));
    EXPECT_FALSE(Shown().statusLine.isEmpty());
    EXPECT_TRUE(courier_->connection().attemptTimer().isActive());
    EXPECT_FALSE(idle.isActive());
    EXPECT_TRUE(LogLines().empty());
    // Back again: the attempts reconnect and the check runs again.
    server.restart();
    courier_->connection().attempt();
    EXPECT_TRUE(courier_->state().connected);
    EXPECT_TRUE(idle.isActive());
}

TEST_F(ConnectionManagerTest, AutoTlsPinsOnFirstUseAndThenRequiresTls) {
    const ftptest::TestCertificate cert = ftptest::MakeCertificate(tempDir_, "self");
    const ftptest::TestCertificate other = ftptest::MakeCertificate(tempDir_, "other");
    ftptest::FtpServerOptions options;
    options.args = {"--tls-cert", cert.serverPem, "--tls-required", "--tls-require-reuse"};
    ftptest::FtpServer server(options);
    const auto tls = [](const char* key) {
        return Settings().ReadSetting(keys::kTlsApp, keys::kTlsSection, key, "<missing>");
    };
    Connect(server);
    EXPECT_EQ(tls(keys::kTlsPin), cert.fingerprint);
    EXPECT_EQ(tls(keys::kTlsMode), "Require");
    const std::vector<std::string> log = LogLines();
    const auto has = [&log](const std::string& text) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("TLS: pinned the certificate of 127.0.0.1 on first use, SHA-256 " +
                    ftp::ColonFingerprint(cert.fingerprint)));
    EXPECT_TRUE(has("TLS: 127.0.0.1 logged in over TLS; Mode set to Require"));
    const std::string local = MakeLocalFile("a.bin", "over TLS");
    ASSERT_TRUE(courier_->session()->FTPUploadFile(local, "a.bin"))
        << courier_->session()->GetLastErrorMessage();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/a.bin"), "over TLS");

    // Another certificate on the same server now: the attempt fails and says why.
    courier_->session()->CloseConnection();
    options.args[1] = other.serverPem;
    server.restart(options.args);
    courier_->stateForTesting().connected = false;
    courier_->connection().attemptTimer().start();
    courier_->connection().attempt();
    EXPECT_FALSE(courier_->state().connected);
    EXPECT_EQ(
        State().toStdString().rfind(Retry(1).toStdString() + " TLS: the certificate changed", 0),
        0u)
        << State().toStdString();
    EXPECT_NE(Shown().statusLine.toStdString().find("error code: 12169"), std::string::npos);
    EXPECT_EQ(tls(keys::kTlsPin), cert.fingerprint);  // the pin stays
    EXPECT_EQ(server.commands().back(), "AUTH TLS");  // no password for it
}

// After every attempt the server line tells how it used TLS: verified, pinned (on first
// use or by the configured pin), plain, or refused with the reason; nothing when the
// attempt never reached the server.
TEST_F(ConnectionManagerTest, ServerLineShowsTheTlsStateOfTheLastAttempt) {
    const ftptest::TestCertificate cert = ftptest::MakeCertificate(tempDir_, "self");
    const ftptest::TestCertificate other = ftptest::MakeCertificate(tempDir_, "other");
    struct Row {
        const char* name;
        bool tlsServer;
        const char *mode, *caFile, *pin;
        const char* shown;  // the server line's end; "REFUSED": "TLS refused: " and the reason
        bool connected;
    };
    const Row rows[] = {
        {"PlainServer", false, "Auto", "", "", "Folder: /   plain", true},
        {"PinnedOnFirstUse", true, "Auto", "", "", "Folder: /   TLS 1.3, pinned", true},
        {"VerifiedByTheCaFile", true, "Require", cert.certificate.c_str(), "",
         "Folder: /   TLS 1.3, verified", true},
        {"MatchesThePin", true, "Require", "", cert.fingerprint.c_str(),
         "Folder: /   TLS 1.3, pinned", true},
        {"AnotherCertificate", true, "Require", "", other.fingerprint.c_str(), "REFUSED", false},
    };
    const auto setTls = [](const char* key, const char* value) {
        Settings().WriteSetting(keys::kTlsApp, keys::kTlsSection, key, value);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ftptest::FtpServerOptions options;
        if (row.tlsServer) options.args = {"--tls-cert", cert.serverPem};
        ftptest::FtpServer server(options);
        UseServer(server);
        setTls(keys::kTlsMode, row.mode);
        setTls(keys::kTlsCaFile, row.caFile);
        setTls(keys::kTlsPin, row.pin);
        courier_->connection().attemptTimer().start();
        courier_->connection().attempt();
        EXPECT_EQ(courier_->state().connected, row.connected) << Shown().statusLine.toStdString();
        const std::string line = Shown().serverLine.toStdString();
        const std::string failure = courier_->session()->TlsOutcome().failure;
        const std::string shown =
            row.shown == std::string("REFUSED") ? "Folder: /   TLS refused: " + failure : row.shown;
        EXPECT_TRUE(line.ends_with(shown)) << line;
        courier_->session()->CloseConnection();
        courier_->stateForTesting().connected = false;
    }
    EXPECT_NE(Shown().serverLine.toStdString().find("the certificate changed"), std::string::npos);

    // Nothing listens: no TLS state, not even the last one.
    ClosedPort closed;
    UsePort(closed.port());
    courier_->connection().attempt();
    EXPECT_TRUE(Shown().serverLine.endsWith("Folder: /")) << Shown().serverLine.toStdString();
}

TEST_F(ConnectionManagerTest, ClockSetBackLengthensTheCountdown) {
    GiveUp();
    const clk::TimePoint gaveUp = courier_->connection().gaveUpAt();
    Advance(-10s);
    courier_->connection().countdownTick();
    EXPECT_EQ(State(), Countdown(310));
    EXPECT_FALSE(courier_->stopped());
    Advance(gaveUp + 299s - Now());
    courier_->connection().countdownTick();
    EXPECT_EQ(State(), Countdown(1));
    Advance(1s);
    courier_->connection().countdownTick();
    EXPECT_TRUE(courier_->stopped());
    EXPECT_EQ(courier_->exitCode(), 75);
}

TEST_F(ConnectionManagerTest, StoreFailureIsLoggedAndTheNextTickTriesAgain) {
    ClosedPort closed;
    courier_->stateForTesting().serverName = "127.0.0.1";
    UsePort(closed.port());
    courier_->connection().attemptTimer().start();
    BreakStore();
    courier_->connection().attempt();
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("Timer4")) << lines.back();
    EXPECT_TRUE(courier_->connection().attemptTimer().isActive());
}

}  // namespace
}  // namespace couriertest
