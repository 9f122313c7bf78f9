// The real program under control from outside: a start-up that fails ends the process, the
// stop order and SIGTERM end it within 2 s whatever the server does, a second instance
// leaves at once, no core dump can hold the password, the application folder it chooses
// (beside it, or the user's data folder when installed) and its lines for the journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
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
        // The activity log and an installed program's folder stay in the test's folder.
        setenv("XDG_STATE_HOME", (dir_.path() + "/state").c_str(), 1);
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
        setenv("HOME", (dir_.path() + "/home").c_str(), 1);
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
    // Waits up to 10 s for PROGRAM to end and expects status 0.
    static void ExpectCleanExit(Child& program) {
        int status = -2;
        ASSERT_TRUE(program.WaitExit(10s, status)) << "the program did not exit";
        EXPECT_EQ(status, 0);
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
    const std::string data_ = dir_.path() + "/data";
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
    EXPECT_NE(Output().find(" Start-up failed: "), std::string::npos) << Output();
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

TEST_F(ControlTest, SecondInstanceShowsTheFirstsWindowAndExitsAtOnce) {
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
                                        std::to_string(first.pid()) +
                                        "); its window is shown; this one exits\n");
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

// ---- The application folder: beside the program, or the user's when installed. ----

struct AppFolderRow {
    const char* name;
    bool queueBeside;      // FTPmdb.Data in the program's folder
    bool folderReadOnly;   // the program's folder not writable
    const char* dataHome;  // XDG_DATA_HOME: "abs" (the test's data folder), "unset", "relative"
    const char* expected;  // "beside", "data" ($XDG_DATA_HOME/ftpcourier/), "home"
};

void PrintTo(const AppFolderRow& row, std::ostream* os) { *os << row.name; }

class AppFolderTest : public ControlTest, public ::testing::WithParamInterface<AppFolderRow> {
  protected:
    static unsigned ModeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
    }
    std::string AppFolderKey() {
        std::string v = Ctl({"get", "ftpcourier", "Paths", "AppFolder"}).out;
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
};

TEST_P(AppFolderTest, ChosenMadePrivateAndPublished) {
    const AppFolderRow& row = GetParam();
    ::umask(022);  // what a desktop session has: the program must not rely on its own
    if (row.queueBeside) {
        ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    }
    const std::string home = dir_.path() + "/home";
    std::optional<testsupport::ScopedEnv> dataHome;
    if (std::string(row.dataHome) == "unset") dataHome.emplace("XDG_DATA_HOME", nullptr);
    if (std::string(row.dataHome) == "relative") dataHome.emplace("XDG_DATA_HOME", "data");
    const std::string expected = std::string(row.expected) == "beside" ? app_
                                 : std::string(row.expected) == "data"
                                     ? data_ + "/ftpcourier/"
                                     : home + "/.local/share/ftpcourier/";
    // Root may write into any folder by its mode: for root the folder is a read-only
    // mount instead, in a mount namespace of the program's own.
    const bool root = ::geteuid() == 0;
    if (row.folderReadOnly && !root) fs::permissions(app_, fs::perms(0555));
    if (row.folderReadOnly && root) {
        programs_.push_back(std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "sh",
                                     "-c",
                                     "mount --bind \"$0\" \"$0\" && "
                                     "mount -o remount,ro,bind \"$0\" && exec \"$0\"ftpcourier",
                                     app_},
            dir_.path() + "/program.out"));
    } else {
        Start();
    }
    Child& program = *programs_.back();
    ASSERT_TRUE(WaitUntil([&] { return !StatusOf("Date").empty(); }, 30s)) << Output();
    EXPECT_EQ(AppFolderKey(), expected);
    EXPECT_EQ(StatusOf("AppFolder"), expected);
    EXPECT_EQ(StatusOf("queue"), "0");
    if (expected != app_) {
        // Made at the first start: the folder, its log folder and an empty queue, private.
        EXPECT_EQ(ModeOf(expected), 0700u);
        EXPECT_EQ(ModeOf(expected + "log"), 0700u);
        EXPECT_EQ(ModeOf(expected + "FTPmdb.Data"), 0600u);
        EXPECT_EQ(Ctl({"queue", "list", expected}).exitCode, 0);
        // Nothing is written beside the program, and the other candidates stay untouched.
        EXPECT_EQ(fs::exists(app_ + "FTPmdb.Data"), row.queueBeside);
        if (expected != data_ + "/ftpcourier/") {
            EXPECT_FALSE(fs::exists(data_));
        }
    } else {
        EXPECT_FALSE(fs::exists(data_));
        EXPECT_FALSE(fs::exists(home + "/.local/share/ftpcourier"));
    }
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    ExpectCleanExit(program);
    if (row.folderReadOnly && !root) fs::permissions(app_, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppFolderTest,
    ::testing::Values(AppFolderRow{"PortableWithItsQueue", true, false, "abs", "beside"},
                      AppFolderRow{"NoQueueBeside", false, false, "abs", "data"},
                      AppFolderRow{"NoQueueBesideDataHomeUnset", false, false, "unset", "home"},
                      AppFolderRow{"NoQueueBesideDataHomeRelative", false, false, "relative",
                                   "home"},
                      AppFolderRow{"ReadOnlyFolderWithAQueue", true, true, "abs", "data"}),
    [](const auto& info) { return std::string(info.param.name); });

// The companion reads the published folder and writes its billing file there; the
// installed program sends what it names, and ftpcourier-ctl's DIR defaults to that folder.
TEST_F(ControlTest, InstalledLayoutSendsWhatTheBillingFileInTheUserFolderNames) {
    ftptest::FtpServer server;
    Configure(server);
    // ftpcourier-ctl beside the program finds the same folder before the program made it.
    const std::string folder = data_ + "/ftpcourier/";
    ASSERT_EQ(Ctl({"queue", "init"}).exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(folder + "FTPmdb.Data"));
    const std::string local = dir_.path() + "/call.wav";
    ftptest::WriteFileBytes(local, std::string(70000, 'r'));
    ASSERT_EQ(Ctl({"queue", "add", local, "queued.wav"}).exitCode, 0);
    EXPECT_EQ(Ctl({"queue", "list"}).out, local + "\tqueued.wav\n");
    Child& program = Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Ctl({"get", "ftpcourier", "Paths", "AppFolder"}).out == folder + "\n";
        },
        30s))
        << Output();
    ftptest::WriteFileBytes(folder + "CallBill.txt", local + ",billed.wav\r\n");
    const auto arrived = [&](const char* name) {
        return ftptest::ReadFileBytes(server.root() + "/" + name) == std::string(70000, 'r');
    };
    EXPECT_TRUE(WaitUntil([&] { return arrived("queued.wav") && arrived("billed.wav"); }, 30s))
        << Output();
    EXPECT_TRUE(WaitUntil([&] { return Ctl({"queue", "list"}).out.empty(); }, 10s));
    EXPECT_EQ(Ctl({"queue", "failed"}).out, "");
    EXPECT_EQ(Ctl({"queue", "retry"}).out, "0\n");
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    ExpectCleanExit(program);
    EXPECT_FALSE(fs::exists(app_ + "FTPmdb.Data"));
}

// A user folder that cannot be made ends the start like any other start-up failure.
TEST_F(ControlTest, UserAppFolderThatCannotBeMadeFailsTheStart) {
    ftptest::WriteFileBytes(data_, "a file where the folder would go");
    Child& program = Start();
    int status = -2;
    ASSERT_TRUE(program.WaitExit(15s, status)) << "the program kept running";
    EXPECT_EQ(status, 78);
    EXPECT_NE(Output().find("ftpcourier: start-up failed: cannot create folder " + data_ +
                            "/ftpcourier: Not a directory"),
              std::string::npos)
        << Output();
}

// ---- Its lines on stderr: for the journal (JOURNAL_STREAM naming stderr) the message
// alone with a syslog priority, on a terminal with the name and the time. ----

struct JournalRow {
    const char* name;
    const char* stream;  // JOURNAL_STREAM: "" unset, "match" stderr's file, else as given
    bool journal;        // the lines are the journal's
};

void PrintTo(const JournalRow& row, std::ostream* os) { *os << row.name; }

class JournalTest : public ControlTest, public ::testing::WithParamInterface<JournalRow> {
  protected:
    // Starts the program with its stderr in OUTPUT, JOURNAL_STREAM set as the row says.
    Child& StartWithStream(const std::string& output) {
        const std::string file = dir_.path() + "/" + output;
        ftptest::WriteFileBytes(file, "");
        std::string stream = GetParam().stream;
        if (stream == "match") {
            struct stat st {};
            EXPECT_EQ(::stat(file.c_str(), &st), 0);
            stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        }
        testsupport::ScopedEnv env("JOURNAL_STREAM", stream.empty() ? nullptr : stream.c_str());
        return Start(output);
    }

    // The line of OUTPUT holding TEXT, checked against the row's format with PRIORITY.
    void ExpectLine(const std::string& output, const std::string& text, int priority) {
        std::istringstream lines(Output(output));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find(text);
            if (at == std::string::npos) continue;
            if (GetParam().journal) {
                EXPECT_EQ(line.substr(0, at), "<" + std::to_string(priority) + ">") << line;
            } else {
                EXPECT_TRUE(
                    std::regex_match(line.substr(0, at),
                                     std::regex(R"(ftpcourier: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d )")))
                    << line;
            }
            return;
        }
        ADD_FAILURE() << "no line with \"" << text << "\" in\n" << Output(output);
    }
};

TEST_P(JournalTest, EachLineCarriesItsPriorityOrItsTime) {
    ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    const std::string local = dir_.path() + "/refused.wav";
    ftptest::WriteFileBytes(local, "x");
    ASSERT_EQ(Ctl({"queue", "add", app_, local, "refused.wav"}).exitCode, 0);
    {
        // Every upload refused: failures, then the pair given up; then the stop order.
        ftptest::FtpServer server({.args = {"--stor-fail-code", "553"}});
        Configure(server);
        Child& program = StartWithStream("refusing.out");
        ASSERT_TRUE(WaitUntil(
            [&] { return Output("refusing.out").find("Gave up") != std::string::npos; }, 30s))
            << Output("refusing.out");
        ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
        ExpectCleanExit(program);
    }
    ExpectLine("refusing.out", "Started ftpcourier", 6);
    ExpectLine("refusing.out", "Connected to 127.0.0.1", 6);
    ExpectLine("refusing.out", "Logged in without TLS", 4);
    ExpectLine("refusing.out", "Upload of " + local + " as refused.wav failed", 3);
    ExpectLine("refusing.out", "Gave up " + local, 4);
    ExpectLine("refusing.out", "Stopping: the companion's stop order (FTP_OK False)", 6);
    ExpectLine("refusing.out", "Stopped (exit status 0)", 6);
    {
        // A refused login, then SIGTERM.
        ftptest::FtpServer server({.password = "another", .args = {}});
        const ProcessResult r =
            Ctl({"configure", "--server", "127.0.0.1", "--user", server.user(), "--password-stdin",
                 "--port", std::to_string(server.port()), "--auto", "Y"},
                "wrong\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Child& program = StartWithStream("login.out");
        ASSERT_TRUE(
            WaitUntil([&] { return StatusOf("FTP_OpenConnection") == "LoginRefused"; }, 30s))
            << Output("login.out");
        ASSERT_TRUE(program.Signal(SIGTERM));
        ExpectCleanExit(program);
    }
    ExpectLine("login.out", "Connect attempt 1 failed", 4);
    ExpectLine("login.out", "Stopping: signal SIGTERM", 6);
    ExpectLine("login.out", "Stopped (exit status 0)", 6);
    // The journal adds the name and the time itself: no line of ours repeats them there.
    for (const char* output : {"refusing.out", "login.out"}) {
        EXPECT_EQ(Output(output).find("ftpcourier: ") == std::string::npos, GetParam().journal)
            << Output(output);
    }
    // The activity log keeps its own format whatever stderr is.
    const std::string activity =
        ftptest::ReadFileBytes(dir_.path() + "/state/ftpcourier/activity.log");
    EXPECT_TRUE(
        std::regex_search(activity, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Gave up )")))
        << activity;
    EXPECT_EQ(activity.find('<'), std::string::npos) << activity;
}

INSTANTIATE_TEST_SUITE_P(Rows, JournalTest,
                         ::testing::Values(JournalRow{"Terminal", "", false},
                                           JournalRow{"Journal", "match", true},
                                           // Inherited by a process whose stderr went elsewhere.
                                           JournalRow{"InheritedForAnotherStream", "1:1", false},
                                           JournalRow{"Garbled", "journal", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
