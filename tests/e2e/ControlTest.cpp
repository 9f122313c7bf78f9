// The real program under control from outside: a start-up that fails ends the process, the
// stop order and SIGTERM end it within 2 s whatever the server does, a second instance
// leaves at once, and no core dump can hold the password.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "FtpServer.h"
#include "support/HeldUdpPort.h"
#include "support/RunProcess.h"
#include "support/ScopedEnv.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessResult;
using testsupport::WaitUntil;
using SteadyClock = std::chrono::steady_clock;

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = dir_.path() + "/app/";
        config_ = dir_.path() + "/config";
        fs::create_directories(app_ + "log");
        std::ofstream(app_ + "log/on") << "";
        fs::copy_file(FTPCOURIER_BIN, app_ + "ftpcourier");
        fs::copy_file(FTPCOURIER_CTL, app_ + "ftpcourier-ctl");
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/no-bus").c_str(), 1);
    }
    void TearDown() override {
        for (auto& program : programs_) {
            if (program->Running()) {
                program->Signal(SIGKILL);
                int status = 0;
                program->WaitExit(10s, status);
            }
        }
    }

    ProcessResult Ctl(const std::vector<std::string>& args, const std::string& input = {}) {
        return testsupport::RunProcess(app_ + "ftpcourier-ctl", args, input);
    }
    std::string StatusOf(const std::string& key) {
        std::istringstream lines(Ctl({"status", "--keys"}).out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
        }
        return {};
    }
    void Configure(const ftptest::FtpServer& server) {
        const ProcessResult r =
            Ctl({"configure", "--server", "127.0.0.1", "--user", server.user(), "--password-stdin",
                 "--port", std::to_string(server.port()), "--auto", "Y"},
                server.password() + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    Child& Start(const std::string& output = "program.out") {
        programs_.push_back(std::make_unique<Child>(std::vector<std::string>{app_ + "ftpcourier"},
                                                    dir_.path() + "/" + output));
        return *programs_.back();
    }
    std::string Output(const std::string& output = "program.out") const {
        return ftptest::ReadFileBytes(dir_.path() + "/" + output);
    }
    std::string Log() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(app_ + "log")) {
            all += ftptest::ReadFileBytes(entry.path());
        }
        return all;
    }

    testsupport::TempDir dir_{"e2e-control"};
    std::string app_, config_;
    std::vector<std::unique_ptr<Child>> programs_;
};

// ---- A start-up that fails ends the process with status 78 and says why. ----

struct StartupFailure {
    const char* name;
    std::function<void(const std::string& app, const std::string& config)> prepare;
    const char* logged;  // part of the one log line (ending in "Load")
    bool holdProbePort = false;
};

void PrintTo(const StartupFailure& row, std::ostream* os) { *os << row.name; }

void MakeDatabase(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class StartupFailureTest : public ControlTest,
                           public ::testing::WithParamInterface<StartupFailure> {};

TEST_P(StartupFailureTest, EndsTheProcessWithStatus78) {
    const StartupFailure& row = GetParam();
    ASSERT_EQ(Ctl({"set", "KESSA_FTP", "type", "FTP_OK", "True"}).exitCode, 0);
    row.prepare(app_, config_);
    std::optional<testsupport::HeldUdpPort> port;
    if (row.holdProbePort) {
        port.emplace();
        ASSERT_TRUE(port->held()) << "UDP port 1434 is already taken on this machine";
    }
    Child& program = Start();
    int status = -2;
    ASSERT_TRUE(program.WaitExit(15s, status)) << "the program kept running";
    EXPECT_EQ(status, 78);
    EXPECT_NE(Output().find("ftpcourier: start-up failed: "), std::string::npos) << Output();
    EXPECT_NE(Output().find(row.logged), std::string::npos) << Output();
    const std::string log = Log();
    // One line, ended by CRLF: the failure's description, then the tag.
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("Load\r\n")) << log;
    if (std::string(row.name) != "StoreNotADatabase") {
        EXPECT_EQ(StatusOf("FTP_OK"), "False");
        EXPECT_EQ(StatusOf("Running"), "no");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupFailureTest,
    ::testing::Values(
        StartupFailure{"QueueMissing", [](const std::string&, const std::string&) {},
                       "queue database not found: "},
        StartupFailure{"QueueNotADatabase",
                       [](const std::string& app, const std::string&) {
                           ftptest::WriteFileBytes(app + "FTPmdb.Data", std::string(4096, 'x'));
                       },
                       "FTPmdb.Data"},
        StartupFailure{"QueueWrongSchema",
                       [](const std::string& app, const std::string&) {
                           MakeDatabase(app + "FTPmdb.Data", "CREATE TABLE Other (a TEXT)");
                       },
                       "has no table FtpData"},
        StartupFailure{"ProbePortTaken",
                       [](const std::string& app, const std::string&) {
                           MakeDatabase(app + "FTPmdb.Data",
                                        "CREATE TABLE FtpData (oldData TEXT, nowData TEXT)");
                       },
                       // Who holds it: the test process.
                       "cannot bind UDP port 1434: Address already in use; held by process ", true},
        StartupFailure{"StoreNotADatabase",
                       [](const std::string& app, const std::string& config) {
                           MakeDatabase(app + "FTPmdb.Data",
                                        "CREATE TABLE FtpData (oldData TEXT, nowData TEXT)");
                           ftptest::WriteFileBytes(config + "/ftpcourier/settings.db",
                                                   std::string(4096, 'x'));
                       },
                       "settings.db"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The stop order and SIGTERM within 2 s, whatever the server is doing. ----

struct Stuck {
    const char* name;
    std::vector<std::string> serverArgs;
    bool upload;  // stuck in an upload (else in the connection attempt)
    int signal;   // 0: ftpcourier-ctl stop
};

void PrintTo(const Stuck& row, std::ostream* os) { *os << row.name; }

class StuckServerTest : public ControlTest, public ::testing::WithParamInterface<Stuck> {};

TEST_P(StuckServerTest, StopEndsTheProcessWithinTwoSeconds) {
    const Stuck& row = GetParam();
    ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    ftptest::FtpServer server({.args = row.serverArgs});
    Configure(server);
    Child& program = Start();
    if (row.upload) {
        ASSERT_TRUE(WaitUntil([&] { return StatusOf("FTP_OpenConnection") == "True"; }, 30s));
        const std::string local = dir_.path() + "/call.wav";
        ftptest::WriteFileBytes(local, "RIFF");
        ASSERT_EQ(Ctl({"upload", local, "call.wav"}).exitCode, 0);
    }
    const auto stuck = [&] {
        for (const std::string& c : server.commands()) {
            if (c == "<connect>" || c.rfind("STOR", 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(stuck, 30s)) << "the program never reached the server";

    const auto ordered = SteadyClock::now();
    if (row.signal == 0) {
        ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    } else {
        ASSERT_TRUE(program.Signal(row.signal));
    }
    int status = -2;
    // Generous on a loaded machine; the figure that counts is printed.
    ASSERT_TRUE(program.WaitExit(10s, status)) << "the program ignored the order";
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - ordered).count();
    RecordProperty("stopMs", static_cast<int>(tookMs));
    std::cerr << row.name << ": exited " << tookMs << " ms after the order\n";
    EXPECT_EQ(status, 0);
    EXPECT_LT(tookMs, 2000);
    // The companion is not told of a session that no longer exists.
    EXPECT_EQ(StatusOf("FTP_OpenConnection"), "False");
    EXPECT_FALSE(StatusOf("Date").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StuckServerTest,
    ::testing::Values(
        Stuck{"NeverGreets_Order", {"--silent"}, false, 0},
        Stuck{"NeverGreets_Sigterm", {"--silent"}, false, SIGTERM},
        Stuck{"DripsTheGreeting_Order", {"--drip", "220 hello\\r\\n"}, false, 0},
        Stuck{"DripsTheGreeting_Sigterm", {"--drip", "220 hello\\r\\n"}, false, SIGTERM},
        Stuck{"NeverAnswersStor_Order", {"--stor-silent"}, true, 0},
        Stuck{"NeverAnswersStor_Sigterm", {"--stor-silent"}, true, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One instance per settings store. ----

TEST_F(ControlTest, SecondInstanceExitsAtOnceNamingTheFirst) {
    ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    EXPECT_EQ(Ctl({"status"}).out.rfind("Running: no\n", 0), 0u);
    Child& first = Start("first.out");
    ASSERT_TRUE(WaitUntil([&] { return !StatusOf("Date").empty(); }, 30s));
    const std::string running = "yes (pid " + std::to_string(first.pid()) + ")";
    EXPECT_EQ(StatusOf("Running"), running);

    Child& second = Start("second.out");
    int status = -2;
    ASSERT_TRUE(second.WaitExit(10s, status)) << "the second instance kept running";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Output("second.out"), "ftpcourier: already running (pid " +
                                        std::to_string(first.pid()) + "); this one exits\n");
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(StatusOf("Running"), running);

    // Requests to a running program need no warning; once it has gone they do.
    EXPECT_EQ(Ctl({"stop"}).err, "");
    ASSERT_TRUE(first.WaitExit(10s, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(StatusOf("Running"), "no");
    const ProcessResult late = Ctl({"stop"});
    EXPECT_EQ(late.exitCode, 0);
    EXPECT_NE(late.err.find("not running"), std::string::npos) << late.err;
}

// ---- Server text reaches no terminal as an escape sequence. ----

struct HostileReply {
    const char* name;
    std::vector<std::string> serverArgs;  // escapes decoded by the fixture server
};

void PrintTo(const HostileReply& row, std::ostream* os) { *os << row.name; }

class HostileReplyTest : public ControlTest, public ::testing::WithParamInterface<HostileReply> {};

// A server (or anyone before TLS) that puts colour changes, a window title (OSC ... BEL),
// the C1 control U+009B and a lone 0x9B byte into its greeting or its 530: the activity
// log, the program's stderr and "ftpcourier-ctl log" show them as \xHH.
TEST_P(HostileReplyTest, ShowsItsControlCharactersEscaped) {
    const std::string state = dir_.path() + "/state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    ftptest::FtpServer server({.args = GetParam().serverArgs});
    Configure(server);
    Child& program = Start();
    const std::string activityLog = state + "/ftpcourier/activity.log";
    const std::string shown = "Busy \\x1b[31mred\\x1b]0;owned\\x07 \\xc2\\x9b \\x9b end";
    ASSERT_TRUE(WaitUntil(
        [&] { return ftptest::ReadFileBytes(activityLog).find(" end") != std::string::npos; }, 30s))
        << ftptest::ReadFileBytes(activityLog) << Output();
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    int status = -2;
    ASSERT_TRUE(program.WaitExit(10s, status));
    const ProcessResult log = Ctl({"log"});
    ASSERT_EQ(log.exitCode, 0) << log.err;
    const std::pair<const char*, std::string> outputs[] = {
        {"activity log", ftptest::ReadFileBytes(activityLog)},
        {"stderr", Output()},
        {"ftpcourier-ctl log", log.out},
    };
    for (const auto& [where, text] : outputs) {
        EXPECT_NE(text.find(shown), std::string::npos) << where << ": " << text;
        for (const char raw : {'\x1b', '\x07', '\x9b'}) {
            EXPECT_EQ(text.find(raw), std::string::npos)
                << where << " holds the byte " << static_cast<int>(raw & 0xff) << ": " << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileReplyTest,
    ::testing::Values(
        HostileReply{
            "Greeting",
            {"--greeting", "421 Busy \\x1b[31mred\\x1b]0;owned\\x07 \\xc2\\x9b \\x9b end"}},
        HostileReply{
            "LoginRefusal",
            {"--refuse-login", "530 Busy \\x1b[31mred\\x1b]0;owned\\x07 \\xc2\\x9b \\x9b end"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Options: only --help and --version; a mistyped one never starts an uploader. ----

TEST_F(ControlTest, UnknownOptionsAreRefusedBeforeAnythingStarts) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"}, {"-v"}, {"--help", "extra"}, {"--version", "--bogus"}};
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        const ProcessResult r = testsupport::RunProcess(app_ + "ftpcourier", args, {}, 20s);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ftpcourier: unknown option " + args[0] + " (see ftpcourier --help)\n");
    }
    // Nothing ran: the program never wrote its running flag.
    EXPECT_EQ(Ctl({"get", "KESSA_FTP", "type", "FTP_OK", "unset"}).out, "unset\n");
}

// ---- status in words, from a real run that cannot reach its server. ----

TEST_F(ControlTest, StatusInWordsNamesTheNextAttemptAndTheLastError) {
    const testsupport::ScopedEnv state("XDG_STATE_HOME", (dir_.path() + "/state").c_str());
    ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    ftptest::FtpServer server;
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    server.stop();  // nothing listens there now
    Configure(server);
    Child& program = Start();
    std::string words;
    ASSERT_TRUE(WaitUntil(
        [&] {
            words = Ctl({"status"}).out;
            return words.find("\nLast error: ") != std::string::npos &&
                   words.find("\nLast error: none") == std::string::npos;
        },
        30s))
        << words;
    EXPECT_TRUE(words.starts_with("Running: yes (pid " + std::to_string(program.pid()) + ")\n"))
        << words;
    EXPECT_NE(words.find("\nConnection: not connected, attempt 2 at "), std::string::npos) << words;
    EXPECT_NE(words.find("\nUploads: on\nSending: nothing\nQueue: 0 waiting\nGiven up: 0\n"),
              std::string::npos)
        << words;
    EXPECT_NE(words.find(" Connect attempt 1 failed (next attempt in 3 s): Cannot connect to " +
                         where + ": connection refused\n"),
              std::string::npos)
        << words;
    EXPECT_NE(words.find("\nApplication folder: " + app_ + "\n"), std::string::npos) << words;
    EXPECT_EQ(words.find("error code"), std::string::npos) << words;
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    int status = -1;
    EXPECT_TRUE(program.WaitExit(10s, status));
}

// ---- No core dump: the limit is 0 and the process is not dumpable. ----

TEST_F(ControlTest, CoreDumpsAreOffForBothPrograms) {
    ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    ftptest::FtpServer silent({.args = {"--silent"}});
    Configure(silent);
    const auto limitsOf = [](pid_t pid) {
        std::istringstream lines(
            ftptest::ReadFileBytes("/proc/" + std::to_string(pid) + "/limits"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Max core file size", 0) == 0) return line;
        }
        return std::string();
    };
    const std::string none =
        "Max core file size        0                    0                    bytes";
    Child& program = Start();
    ASSERT_TRUE(WaitUntil([&] { return !StatusOf("Date").empty(); }, 30s));
    EXPECT_EQ(limitsOf(program.pid()).substr(0, none.size()), none) << limitsOf(program.pid());
    // ftpcourier-ctl check holds the password while it waits for the silent server.
    Child check({app_ + "ftpcourier-ctl", "check"}, dir_.path() + "/check.out");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto c = silent.commands();
            return std::count(c.begin(), c.end(), "<connect>") >= 2;
        },
        30s));
    EXPECT_EQ(limitsOf(check.pid()).substr(0, none.size()), none) << limitsOf(check.pid());
    check.Signal(SIGKILL);
}

}  // namespace
}  // namespace e2e
