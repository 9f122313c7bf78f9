#include <QCoreApplication>
// The connection manager: connect attempts, their waits and the start-over against a real
// server (on 127.0.0.1 and on ::1) and a port that refuses connections, with the injected clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Mitm.h"
#include "SandboxFixture.h"
#include "TestCertificate.h"
#include "courier/Strings.h"
#include "ftp/Client.h"
#include "ftp/TlsSettings.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/Files.h"

namespace couriertest {
namespace {

using namespace std::chrono_literals;

class ConnectionManagerTest : public SandboxTest {
  protected:
    // N failed attempts against a port that refuses, each when it is due.
    void FailAttempts(int n, const ClosedPort& closed) {
        UsePort(closed.port());
        for (int i = 0; i < n; ++i) AttemptWhenDue();
    }
    // The state line while attempt N is SECONDS away.
    QString Waiting(int n, int seconds) const {
        return courier_->text(courier::Str::CannotReachWait).arg(n).arg(seconds);
    }
    bool Logged(const std::string& line) const {
        const auto lines = ActivityLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    long CountLogged(const std::function<bool(const std::string&)>& match) const {
        const auto lines = ActivityLines();
        return std::count_if(lines.begin(), lines.end(), match);
    }
};

// The server away for ten minutes: the attempts go on, each failure waiting twice as long
// for the next one up to a minute, the program never ends, and the file that waits in the
// queue is sent once the server is back.
TEST_F(ConnectionManagerTest, TenMinuteOutageIsRetriedAtMostAMinuteApartUntilTheServerIsBack) {
    ftptest::FtpServer server;
    Connect(server);
    const std::string local = MakeLocalFile("call.wav", "recorded during the outage");
    Enqueue(local, "call.wav");
    server.stop();
    courier_->connection().checkIdle();
    ASSERT_FALSE(courier_->connection().connected());
    const std::string lost =
        "Connection lost: 127.0.0.1:" + std::to_string(server.port()) + " while idle: ";
    EXPECT_EQ(CountLogged([&](const std::string& l) { return l.starts_with(lost); }), 1);

    // Ten minutes of the attempt timer's ticks, one a second on the injected clock.
    std::vector<int> attemptsAt;  // seconds after the loss
    for (int second = 1; second <= 600; ++second) {
        Advance(1s);
        const int32_t before = courier_->connection().nextAttempt();
        courier_->connection().attempt();
        const int32_t after = courier_->connection().nextAttempt();
        if (after != before) attemptsAt.push_back(second);
        if (second == 100) {
            EXPECT_EQ(State(), Waiting(after, 56));  // due at 156
        }
        ASSERT_FALSE(courier_->stopped()) << second;
        ASSERT_TRUE(courier_->connection().reconnecting()) << second;
        ASSERT_FALSE(courier_->connection().connected()) << second;
    }
    EXPECT_EQ(attemptsAt,
              (std::vector<int>{3, 6, 12, 24, 48, 96, 156, 216, 276, 336, 396, 456, 516, 576}));
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_EQ(
        CountLogged([](const std::string& l) { return l.starts_with("Starting over after 11 "); }),
        1);
    EXPECT_EQ(courier_->exitCode(), 0);

    // Back: the next attempt (a minute after the last) connects, and the queue drains.
    server.restart();
    int second = 600;
    while (!courier_->connection().connected() && second < 700) {
        ++second;
        Advance(1s);
        courier_->connection().attempt();
    }
    EXPECT_EQ(second, 636);
    ASSERT_TRUE(courier_->connection().connected());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
    EXPECT_EQ(State(), courier_->text(courier::Str::Connected));
    EXPECT_EQ(Drain(), 1);
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/call.wav"),
              "recorded during the outage");
    EXPECT_TRUE(QueueRows().empty());
}

// A setting corrected during an outage takes effect without a new process: the port at the
// next attempt (it is read at every attempt), the server and the login at the start-over
// after the eleventh failure in a row, where they are read again as at a start. "AUTOFT"
// turned off meanwhile ends the attempts there, as a start would not begin them, in the
// language the language file names by then.
TEST_F(ConnectionManagerTest, SettingCorrectedDuringAnOutageTakesEffect) {
    ftptest::FtpServer server;
    ClosedPort closed;
    using Setting = std::pair<const char*, std::string>;
    struct Row {
        const char* name;
        Setting during, corrected;  // a setting during the outage, and one after attempt 5
        int connectsAt;             // the attempt that connects; 0: the attempts end at 12
    };
    const std::string closedPort = std::to_string(closed.port());
    const std::vector<Row> rows = {
        {"Pots", {keys::kPort, closedPort}, {keys::kPort, std::to_string(server.port())}, 6},
        {"Server", {keys::kServer, "127.0.0.2"}, {keys::kServer, "127.0.0.1"}, 12},
        {"Password", {keys::kPassword, "wrong-password"}, {keys::kPassword, server.password()}, 12},
        {"AUTOFT", {keys::kPort, closedPort}, {keys::kAutoConnect, "N"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseServer(server);
        SetConfig(row.during.first, row.during.second);
        // The run holds what its start read.
        courier_->useServer(Config(keys::kServer), Config(keys::kUser), Config(keys::kPassword));
        courier_->connection().dropConnectionForTesting();
        int connectedAt = 0;
        for (int n = 1; n <= 13 && courier_->connection().reconnecting(); ++n) {
            ASSERT_EQ(courier_->connection().nextAttempt(), n);
            if (n == 6) {
                SetConfig(row.corrected.first, row.corrected.second);
                if (row.connectsAt == 0) {
                    testsupport::WriteFileBytes(appDir_ + "RECini.ini",
                                                "[Language]\r\nAuto=Chinese(Simplified)\r\n");
                }
            }
            AttemptWhenDue();
            if (courier_->connection().connected()) {
                connectedAt = n;
                break;
            }
        }
        EXPECT_EQ(connectedAt, row.connectsAt);
        EXPECT_FALSE(courier_->stopped());
        if (row.connectsAt == 0) {
            EXPECT_FALSE(courier_->connection().reconnecting());
            EXPECT_EQ(courier_->state().language, courier::Language::SimplifiedChinese);
            EXPECT_EQ(State(), courier::TextOf(courier::Language::SimplifiedChinese,
                                               courier::Str::AutoConnectOff));
            EXPECT_EQ(Shown().link, courier::LinkState::Off);
            EXPECT_TRUE(Logged("Started over; automatic connecting is off"));
            continue;
        }
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
        EXPECT_EQ(courier_->state().serverName, "127.0.0.1");
        EXPECT_TRUE(Logged("Connected to 127.0.0.1:" + std::to_string(server.port()) + " as " +
                           server.user()));
        courier_->session()->CloseConnection();
        courier_->upload().disarm();
        courier_->connection().stop();
    }
    for (const auto& line : ActivityLines())
        EXPECT_EQ(line.find(server.password()), std::string::npos);
}

// A server that listens on ::1 only is reached by its address, as ftpcourier-ctl reaches it,
// and the queue goes there; a name without any address is named so in words.
TEST_F(ConnectionManagerTest, ServerOnIpv6LoopbackOnlyIsReached) {
    if (!ftptest::HasIpv6Loopback()) GTEST_SKIP() << "no ::1 here";
    ftptest::FtpServer server({.args = {"--listen-host", "::1"}});
    UseServer(server);
    courier_->useServer("::1", server.user(), server.password());
    courier_->connection().dropConnectionForTesting();
    courier_->connection().attempt();
    ASSERT_TRUE(courier_->connection().connected()) << Shown().statusLine.toStdString();
    EXPECT_TRUE(
        Logged("Connected to ::1:" + std::to_string(server.port()) + " as " + server.user()));
    const std::string local = MakeLocalFile("v6.wav", "over IPv6");
    Enqueue(local, "v6.wav");
    EXPECT_EQ(Drain(), 1);
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/v6.wav"), "over IPv6");

    courier_->session()->CloseConnection();
    courier_->useServer("no-such-host.invalid", server.user(), server.password());
    courier_->connection().dropConnectionForTesting();
    courier_->connection().attempt();
    EXPECT_FALSE(courier_->connection().connected());
    EXPECT_EQ(Shown().lastError.toStdString(),
              "Cannot find the server no-such-host.invalid: unknown host name");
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
        courier_->connection().dropConnectionForTesting();
        AttemptWhenDue();
        EXPECT_EQ(courier_->connection().connected(), row.connects)
            << Shown().statusLine.toStdString();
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
        EXPECT_EQ(State().toStdString(),
                  courier_->text(courier::Str::SettingNotUsable).toStdString() + problem);
        EXPECT_EQ(Shown().statusLine.toStdString(), problem);
        EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
        EXPECT_FALSE(courier_->session()->IsConnected());
        EXPECT_EQ(sent(), commandsBefore);
    }
    for (const auto& line : LogLines()) EXPECT_EQ(line.find(server.password()), std::string::npos);
}

// "Sessions" is read at every attempt as well: one that cannot work fails the attempt
// before anything is sent and is named; corrected, the next attempt connects.
TEST_F(ConnectionManagerTest, SessionsSettingIsReadAtEveryAttempt) {
    ftptest::FtpServer server;
    UseServer(server);
    const std::string problem = "setting \"Sessions\" (\"9\") is not a number from 1 to 8";
    struct Row {
        const char* sessions;
        bool connects;
    };
    for (const Row& row : {Row{"9", false}, Row{"3", true}, Row{"", true}}) {
        SCOPED_TRACE(row.sessions);
        store::Settings().WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions,
                                       row.sessions);
        const size_t commandsBefore = server.commands().size();
        courier_->connection().dropConnectionForTesting();
        AttemptWhenDue();
        EXPECT_EQ(courier_->connection().connected(), row.connects)
            << Shown().statusLine.toStdString();
        if (row.connects) continue;
        EXPECT_EQ(Shown().statusLine.toStdString(), problem);
        EXPECT_EQ(server.commands().size(), commandsBefore);
    }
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
        courier_->connection().dropConnectionForTesting();
        AttemptWhenDue();
        EXPECT_FALSE(courier_->connection().connected());
        EXPECT_EQ(State().toStdString().rfind(
                      courier_->text(courier::Str::SettingNotUsable).toStdString() + row.named, 0),
                  0u)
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
    const QString waiting = courier_->text(courier::Str::LoginRefusedWait);
    courier_->connection().dropConnectionForTesting();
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

    // The right password (corrected by the companion, read again by a start-over) gets in at
    // the next attempt after the wait; success forgets the refusal.
    courier_->useServer("127.0.0.1", server.user(), server.password());
    Advance(30s);
    courier_->connection().attempt();
    EXPECT_EQ(logins(), 2);
    Advance(30s);
    courier_->connection().attempt();
    EXPECT_EQ(logins(), 3);
    EXPECT_TRUE(courier_->connection().connected());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
    EXPECT_FALSE(courier_->connection().loginRefusedAt());
}

// A network failure after a refusal waits as any network failure: the interval that
// doubles with every failure in a row, no longer the refusal's minute.
TEST_F(ConnectionManagerTest, NetworkFailureAfterARefusalWaitsTheNetworkInterval) {
    ftptest::FtpServer server;
    UseServer(server);
    courier_->useServer("127.0.0.1", server.user(), "wrong-password");
    courier_->connection().dropConnectionForTesting();
    courier_->connection().attempt();
    ASSERT_TRUE(courier_->connection().loginRefusedAt());
    ClosedPort closed;
    UsePort(closed.port());
    Advance(60s);
    courier_->connection().attempt();
    EXPECT_FALSE(courier_->connection().loginRefusedAt());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_EQ(State(), Waiting(3, 6));
    EXPECT_EQ(courier_->connection().nextAttemptAt(), Now() + 6s);
    Advance(6s);
    courier_->connection().attempt();
    EXPECT_EQ(State(), Waiting(4, 12));
}

TEST_F(ConnectionManagerTest, SuccessOnTheFifthAttemptResetsTheCount) {
    ftptest::FtpServer server;
    ClosedPort closed;
    UseServer(server);
    courier_->connection().dropConnectionForTesting();
    FailAttempts(4, closed);
    EXPECT_EQ(State(), Waiting(5, 24));

    UsePort(server.port());
    AttemptWhenDue();
    EXPECT_EQ(State(), courier_->text(courier::Str::Connected));
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);
    EXPECT_TRUE(courier_->connection().connected());
    EXPECT_FALSE(courier_->connection().reconnecting());
    EXPECT_TRUE(courier_->upload().nextTick().active);
    EXPECT_EQ(courier_->connection().nextAttempt(), 1);
    EXPECT_FALSE(courier_->connection().nextAttemptAt());
    EXPECT_TRUE(Shown().statusLine.isEmpty());
    EXPECT_TRUE(Shown().statusTip.isEmpty());

    // A later loss starts again from the first attempt and the shortest wait.
    courier_->connection().startAttempts();
    EXPECT_EQ(courier_->connection().nextAttemptAt(), Now() + 3s);
    FailAttempts(1, closed);
    EXPECT_EQ(State(), Waiting(2, 3));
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
        courier_->upload().disarm();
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
        EXPECT_EQ(State(), courier_->text(courier::Str::Connected));
    }
    const std::string local = MakeLocalFile("a.bin", "abc");
    SetNamedPair(local, "a.bin");
    courier_->upload().tick();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/calls/2026/a.bin"), "abc");

    // A folder that cannot be made: the attempt fails, and says which folder and why.
    SetConfig(keys::kRemoteDir, "/locked/2026");
    courier_->connection().dropConnectionForTesting();
    AttemptWhenDue();
    EXPECT_FALSE(courier_->connection().connected());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_TRUE(courier_->connection().reconnecting());
    EXPECT_TRUE(Shown().statusLine.startsWith("Cannot enter remote folder /locked/2026: 550 "))
        << Shown().statusLine.toStdString();
    EXPECT_FALSE(courier_->session()->IsConnected());
    EXPECT_FALSE(std::filesystem::exists(server.root() + "/locked/2026"));
}

// While idle, the session is checked every 10 s; one that is gone is reported at once
// and handed to the attempts, as after a failed upload.
TEST_F(ConnectionManagerTest, IdleCheckReportsASessionThatIsGone) {
    ftptest::FtpServer server;
    Connect(server);
    const auto idleChecking = [&] { return courier_->connection().idleChecks().active; };
    EXPECT_TRUE(idleChecking());
    EXPECT_EQ(courier_->connection().idleChecks().intervalMs, 10000);
    courier_->connection().checkIdle();
    EXPECT_EQ(server.commands().back(), "NOOP");
    EXPECT_TRUE(courier_->connection().connected());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kTrue);

    // A check while an upload runs sends nothing.
    {
        const auto running = courier_->upload().holdTickForTesting();
        const std::size_t before = server.commands().size();
        courier_->connection().checkIdle();
        EXPECT_EQ(server.commands().size(), before);
    }

    server.stop();
    courier_->connection().checkIdle();
    EXPECT_FALSE(courier_->connection().connected());
    EXPECT_EQ(Flag(keys::kConnectionState), keys::kFalse);
    EXPECT_EQ(State(), courier_->text(courier::Str::Connecting));
    EXPECT_FALSE(Shown().statusLine.isEmpty());
    EXPECT_TRUE(courier_->connection().reconnecting());
    EXPECT_EQ(courier_->connection().nextAttemptAt(), Now() + 3s);
    EXPECT_FALSE(idleChecking());
    EXPECT_TRUE(LogLines().empty());
    // The loss is in the activity log, with the reason.
    EXPECT_TRUE(Logged("Connection lost: 127.0.0.1:" + std::to_string(server.port()) +
                       " while idle: " + Shown().statusLine.trimmed().toStdString()));
    // Back again: the attempts reconnect and the check runs again.
    server.restart();
    AttemptWhenDue();
    EXPECT_TRUE(courier_->connection().connected());
    EXPECT_TRUE(idleChecking());
}

// A server that dies while the program is idle: the idle timer itself notices it, and the
// loss is logged, within the check's interval (10 s) and a bounded reply.
TEST_F(ConnectionManagerTest, LostIdleSessionIsLoggedWithinTheBound) {
    ftptest::FtpServer server;
    Connect(server);
    ASSERT_LE(courier_->connection().idleChecks().intervalMs, 10000);
    server.stop();
    const std::string lost =
        "Connection lost: 127.0.0.1:" + std::to_string(server.port()) + " while idle: ";
    const auto logged = [&] {
        return CountLogged([&](const std::string& l) { return l.starts_with(lost); }) == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!logged() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(logged());
    EXPECT_FALSE(courier_->connection().connected());
}

TEST_F(ConnectionManagerTest, AutoTlsPinsOnFirstUseAndThenRequiresTls) {
    const ftptest::TestCertificate cert = ftptest::MakeCertificate(tempDir_, "self");
    const ftptest::TestCertificate other = ftptest::MakeCertificate(tempDir_, "other");
    ftptest::FtpServerOptions options;
    options.args = {"--tls-cert", cert.serverPem, "--tls-required", "--tls-require-reuse"};
    ftptest::FtpServer server(options);
    const auto tls = [](const char* key) {
        return store::Settings().ReadSetting(keys::kTlsApp, keys::kTlsSection, key, "<missing>");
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
    ASSERT_TRUE(courier_->session()->FtpClient()->FTPUploadFile(local, "a.bin"))
        << courier_->session()->GetLastErrorMessage();
    EXPECT_EQ(testsupport::ReadFileBytes(server.root() + "/a.bin"), "over TLS");

    // Another certificate on the same server now: the attempt fails and says why.
    courier_->session()->CloseConnection();
    options.args[1] = other.serverPem;
    server.restart(options.args);
    courier_->connection().dropConnectionForTesting();
    courier_->connection().attempt();
    EXPECT_FALSE(courier_->connection().connected());
    EXPECT_EQ(State().toStdString().rfind(
                  Waiting(2, 3).toStdString() + " TLS: the certificate changed", 0),
              0u)
        << State().toStdString();
    EXPECT_EQ(Shown().statusLine.toStdString().rfind(
                  "Certificate of 127.0.0.1:" + std::to_string(server.port()) +
                      " refused: not the pinned one: ",
                  0),
              0u)
        << Shown().statusLine.toStdString();
    EXPECT_EQ(tls(keys::kTlsPin), cert.fingerprint);  // the pin stays
    EXPECT_EQ(server.commands().back(), "AUTH TLS");  // no password for it

    // Every change of trust reaches the operator's activity log: pinned, Mode set to
    // Require, the certificate refused.
    const std::vector<std::string> activity = ActivityLines();
    for (const std::string& change :
         {"TLS: pinned the certificate of 127.0.0.1 on first use, SHA-256 " +
              ftp::ColonFingerprint(cert.fingerprint),
          std::string("TLS: 127.0.0.1 logged in over TLS; Mode set to Require"),
          std::string("TLS: 127.0.0.1 refused: the certificate changed")}) {
        EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [&](const std::string& l) {
            return l.starts_with(change);
        })) << change;
    }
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
        store::Settings().WriteSetting(keys::kTlsApp, keys::kTlsSection, key, value);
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
        courier_->connection().dropConnectionForTesting();
        AttemptWhenDue();
        EXPECT_EQ(courier_->connection().connected(), row.connected)
            << Shown().statusLine.toStdString();
        const std::string line = Shown().serverLine.toStdString();
        const std::string failure = courier_->session()->FtpClient()->TlsOutcome().failure;
        const std::string shown =
            row.shown == std::string("REFUSED") ? "Folder: /   TLS refused: " + failure : row.shown;
        EXPECT_TRUE(line.ends_with(shown)) << line;
        courier_->session()->CloseConnection();
    }
    EXPECT_NE(Shown().serverLine.toStdString().find("the certificate changed"), std::string::npos);

    // Nothing listens: no TLS state, not even the last one.
    ClosedPort closed;
    UsePort(closed.port());
    AttemptWhenDue();
    EXPECT_TRUE(Shown().serverLine.endsWith("Folder: /")) << Shown().serverLine.toStdString();
    // Over SFTP an empty folder is the login folder, not the root.
    store::Settings().WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kProtocol,
                                   keys::kProtocolSftp);
    AttemptWhenDue();
    EXPECT_TRUE(Shown().serverLine.endsWith("Folder: ~")) << Shown().serverLine.toStdString();
}

// Trust fails closed against a man in the middle: per TLS mode, CA file and attack, whether
// the program logs in, whether the attacker read the password, and whether a pin is
// written. Each row starts with no pin.
TEST_F(ConnectionManagerTest, ManInTheMiddleTable) {
    using ftptest::Attack;
    const ftptest::TestCertificate self = ftptest::MakeCertificate(tempDir_, "self");
    const ftptest::TestCertificate evil = ftptest::MakeCertificate(tempDir_, "evil");
    const ftptest::TestCertificate otherHost =
        ftptest::MakeCertificate(tempDir_, "otherhost", "DNS:other.example");
    const ftptest::TestCertificate expired =
        ftptest::MakeCertificate(tempDir_, "expired", "IP:127.0.0.1", -1);
    // One CA file that vouches for the real server, and for certificates that are no good
    // for it (another name, out of date).
    const std::string ca = tempDir_ + "/ca.pem";
    testsupport::WriteFileBytes(ca, testsupport::ReadFileBytes(self.certificate) +
                                        testsupport::ReadFileBytes(otherHost.certificate) +
                                        testsupport::ReadFileBytes(expired.certificate));
    ftptest::FtpServer server({.args = {"--tls-cert", self.serverPem}});
    struct Row {
        const char* name;
        const char* mode;
        bool withCa;
        Attack attack;
        const ftptest::TestCertificate* impostor;
        bool connected, passwordSeen, pinWritten, plainLogged;
    };
    const Row rows[] = {
        {"Auto, no attack", "Auto", false, Attack::Relay, nullptr, true, false, true, false},
        // Trust on first use: a first contact that is stripped goes plain, and says so.
        {"Auto, stripped", "Auto", false, Attack::Strip, nullptr, true, true, false, true},
        {"Off", "Off", false, Attack::Relay, nullptr, true, true, false, true},
        {"Require, stripped", "Require", false, Attack::Strip, nullptr, false, false, false, false},
        {"Require with a space", "Require ", false, Attack::Strip, nullptr, false, false, false,
         false},
        {"unknown mode", "TLS", false, Attack::Strip, nullptr, false, false, false, false},
        // An impostor gets the password over its own TLS on first use, but no pin.
        {"Auto, impostor 530", "Auto", false, Attack::Impostor, &evil, false, true, false, false},
        {"Auto+CA, impostor", "Auto", true, Attack::Impostor, &evil, false, false, false, false},
        {"Auto+CA, other host", "Auto", true, Attack::Impostor, &otherHost, false, false, false,
         false},
        {"Auto+CA, expired", "Auto", true, Attack::Impostor, &expired, false, false, false, false},
        {"Auto+CA, stripped", "Auto", true, Attack::Strip, nullptr, false, false, false, false},
        {"Require+CA, no attack", "Require", true, Attack::Relay, nullptr, true, false, false,
         false},
        {"Implicit+CA, impostor", "Implicit", true, Attack::Impostor, &otherHost, false, false,
         false, false},
    };
    const auto setTls = [](const char* key, const std::string& value) {
        store::Settings().WriteSetting(keys::kTlsApp, keys::kTlsSection, key, value);
    };
    const auto tls = [](const char* key) {
        return store::Settings().ReadSetting(keys::kTlsApp, keys::kTlsSection, key, "");
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ftptest::Mitm mitm(row.attack, server.port(), row.impostor ? row.impostor->serverPem : "");
        UseServer(server);
        UsePort(mitm.port());
        setTls(keys::kTlsMode, row.mode);
        setTls(keys::kTlsCaFile, row.withCa ? ca : "");
        setTls(keys::kTlsPin, "");
        const auto plainBefore =
            CountLogged([](const std::string& l) { return l == ftp::kPlainLoginWarning; });
        courier_->connection().dropConnectionForTesting();
        AttemptWhenDue();
        EXPECT_EQ(courier_->connection().connected(), row.connected)
            << Shown().statusLine.toStdString();
        // The attacker may have read the connection; the password was in it or not.
        courier_->session()->CloseConnection();
        const std::string seen = mitm.captured();
        EXPECT_EQ(seen.find(server.password()) != std::string::npos, row.passwordSeen) << seen;
        EXPECT_EQ(!tls(keys::kTlsPin).empty(), row.pinWritten) << tls(keys::kTlsPin);
        EXPECT_EQ(CountLogged([](const std::string& l) { return l == ftp::kPlainLoginWarning; }) -
                      plainBefore,
                  row.plainLogged ? 1 : 0);
        EXPECT_EQ(Shown().serverLine.endsWith(QStringLiteral("plain")), row.plainLogged)
            << Shown().serverLine.toStdString();
        EXPECT_EQ(Shown().trayTip().contains(QStringLiteral("(plain)")), row.plainLogged)
            << Shown().trayTip().toStdString();
        // A mode that names none is refused before a byte is sent.
        if (row.mode == std::string("Require ") || row.mode == std::string("TLS")) {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(State().toStdString(),
                      courier_->text(courier::Str::SettingNotUsable).toStdString() +
                          "setting \"Mode\" (\"" + row.mode +
                          "\") is not Off, Auto, Require or Implicit");
        }
    }
}

// The wait is on the wall clock: one set back never makes it longer than it was when it
// began, one set forward brings the attempt sooner.
TEST_F(ConnectionManagerTest, ClockSetBackNeverLengthensTheWait) {
    ClosedPort closed;
    courier_->useServer("127.0.0.1", "courier", "pw-Secret42");
    courier_->connection().dropConnectionForTesting();
    FailAttempts(3, closed);
    ASSERT_EQ(State(), Waiting(4, 12));
    Advance(-1h);
    courier_->connection().attempt();
    EXPECT_EQ(courier_->connection().nextAttempt(), 4);
    EXPECT_EQ(State(), Waiting(4, 12));
    Advance(12s);
    courier_->connection().attempt();
    EXPECT_EQ(courier_->connection().nextAttempt(), 5);
    EXPECT_EQ(State(), Waiting(5, 24));
    Advance(2h);
    courier_->connection().attempt();
    EXPECT_EQ(courier_->connection().nextAttempt(), 6);
}

TEST_F(ConnectionManagerTest, StoreFailureIsLoggedAndTheNextTickTriesAgain) {
    ClosedPort closed;
    courier_->useServer("127.0.0.1", courier_->state().user, courier_->state().password);
    UsePort(closed.port());
    courier_->connection().dropConnectionForTesting();
    BreakStore();
    courier_->connection().attempt();
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("Timer4")) << lines.back();
    EXPECT_TRUE(courier_->connection().reconnecting());
    // The next try waits as after a failed attempt: not a log line every tick.
    courier_->connection().attempt();
    EXPECT_EQ(LogLines().size(), lines.size());
    AttemptWhenDue();
    EXPECT_EQ(LogLines().size(), lines.size() + 1);
}

}  // namespace
}  // namespace couriertest
