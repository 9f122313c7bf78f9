// The real binaries end to end: ftpcourier (offscreen) copied into a temporary application
// folder, driven from outside by ftpcourier-ctl as the companion would, against a real
// FTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "FtpServer.h"
#include "NeedServer.h"
#include "Sshd.h"
#include "TestCertificate.h"
#include "Vsftpd.h"
#include "support/RunProcess.h"
#include "support/Sql.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessResult;
using testsupport::WaitUntil;

// Bytes that an ASCII-mode transfer or a text-mode reader would change.
std::string BinaryContent(std::size_t size) {
    std::string s;
    s.reserve(size);
    for (std::size_t i = 0; s.size() < size; ++i) {
        const char special[] = {'\r', '\n', '\0', '\r', '\n'};
        s += (i % 7 == 0) ? special[i % 5] : static_cast<char>('A' + i % 26);
    }
    return s;
}

class EndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = temp_ + "/app/";
        fs::create_directories(app_ + "log");
        std::ofstream(app_ + "log/keep") << "";
        fs::copy_file(FTPCOURIER_BIN, app_ + "ftpcourier");
        fs::copy_file(FTPCOURIER_CTL, app_ + "ftpcourier-ctl");
        setenv("XDG_CONFIG_HOME", (temp_ + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (temp_ + "/state").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // No session bus: keeps Qt from looking for one.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + temp_ + "/no-bus").c_str(), 1);
        ASSERT_EQ(Ctl({"queue", "init", app_}).exitCode, 0);
    }

    void TearDown() override {
        if (program_ && program_->Running()) {
            Ctl({"stop"});
            int status = 0;
            program_->WaitExit(20s, status);
        }
        program_.reset();
        if (HasFailure()) {
            dir_.Keep();
            std::cerr << "program output and log kept in " << temp_ << "\n";
        }
    }

    ProcessResult Ctl(const std::vector<std::string>& args, const std::string& input = {}) {
        return testsupport::RunProcess(app_ + "ftpcourier-ctl", args, input);
    }

    // The program's settings for SERVER, reached as HOST; MORE: further configure options
    // (the protocol, the folder).
    template <typename Server>
    void Configure(const Server& server, const std::string& host = "127.0.0.1",
                   const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"configure",   "--server",
                                         host,          "--user",
                                         server.user(), "--password-stdin",
                                         "--port",      std::to_string(server.port()),
                                         "--path",      "",
                                         "--auto",      "Y"};
        args.insert(args.end(), more.begin(), more.end());
        const ProcessResult r = Ctl(args, server.password() + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::map<std::string, std::string> Status() {
        std::map<std::string, std::string> values;
        std::istringstream lines(Ctl({"status", "--keys"}).out);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return values;
    }
    std::string StatusOf(const std::string& key) { return Status()[key]; }
    std::string Get(const std::string& key, const std::string& app = "Velto FTP Client",
                    const std::string& section = "Settings") {
        std::string v = Ctl({"get", app, section, key}).out;
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    // Starts the program and waits until it reports the connection.
    void StartConnected() {
        program_ = std::make_unique<Child>(std::vector<std::string>{app_ + "ftpcourier"},
                                           temp_ + "/program.out");
        ASSERT_TRUE(WaitUntil([&] { return StatusOf("FTP_OpenConnection") == "True"; }, 30s))
            << "not connected; see " << temp_;
    }

    // Asks for the upload of LOCAL as REMOTE and waits until its first bytes went out.
    void UploadUnderWay(const std::string& local, const std::string& remote) {
        ASSERT_EQ(Ctl({"upload", local, remote}).exitCode, 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto s = Status();
                return s.at("FileName") == local && s.at("lCurrentBytes") != "" &&
                       s.at("lCurrentBytes") != "0";
            },
            30s));
    }

    template <typename Server>
    bool Arrived(const Server& server, const std::string& remote, const std::string& content,
                 std::chrono::milliseconds timeout) {
        return WaitUntil(
            [&] { return ftptest::ReadFileBytes(server.root() + "/" + remote) == content; },
            timeout);
    }

    std::string LocalFile(const std::string& name, const std::string& content) {
        const std::string path = temp_ + "/" + name;
        ftptest::WriteFileBytes(path, content);
        return path;
    }

    void ExpectExit(int expected) {
        int status = 99;
        ASSERT_TRUE(program_->WaitExit(20s, status)) << "the program did not exit";
        EXPECT_EQ(status, expected);
    }

    // The companion's burst during a backlog (CompanionNamingDuringABacklogMixesNothing)
    // against SERVER, configured with MORE.
    template <typename Server>
    void BurstDuringABacklog(const Server& server, const std::vector<std::string>& more) {
        const auto count = [](const char* name, int fallback) {
            const char* text = std::getenv(name);
            return text && *text ? std::atoi(text) : fallback;
        };
        const int backlog = count("FTPCOURIER_BURST_BACKLOG", 600);
        const int namedFiles = count("FTPCOURIER_BURST_NAMED", 40);
        Configure(server, "127.0.0.1", more);
        std::mt19937 random(7);
        std::map<std::string, std::string> expected;  // remote name -> content
        const auto makeFile = [&](const std::string& remote) {
            std::string content(1000 + random() % 8000, '\0');
            for (char& c : content) c = static_cast<char>(random());
            expected[remote] = content;
            return LocalFile(remote, content);
        };
        std::string billing;
        for (int i = 0; i < backlog; ++i) {
            const std::string remote = "q" + std::to_string(i) + ".wav";
            billing += makeFile(remote) + "," + remote + "\r\n";
        }
        ftptest::WriteFileBytes(app_ + "CallBill.txt", billing);
        StartConnected();
        for (int i = 0; i < namedFiles; ++i) {
            SCOPED_TRACE(i);
            const std::string remote = "k" + std::to_string(i) + ".wav";
            const std::string local = makeFile(remote);
            ASSERT_TRUE(
                WaitUntil([&] { return Get("Timer5", "KESSA_FTP", "type") != "True"; }, 30s));
            std::this_thread::sleep_for(50ms);  // the companion's own pace
            const ProcessResult r = Ctl({"upload", local, remote});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        ASSERT_TRUE(
            WaitUntil([&] { return StatusOf("Kessa_sumLong") == std::to_string(expected.size()); },
                      std::chrono::seconds(240 + backlog / 10)))
            << StatusOf("Kessa_sumLong");
        for (const auto& [remote, content] : expected) {
            EXPECT_TRUE(ftptest::ReadFileBytes(server.root() + "/" + remote) == content) << remote;
        }
        EXPECT_EQ(Ctl({"queue", "failed", app_}).out, "");
        EXPECT_EQ(Ctl({"queue", "list", app_}).out, "");
    }

    testsupport::TempDir dir_{"e2e"};
    const std::string temp_ = dir_.path();
    std::string app_;
    std::unique_ptr<Child> program_;
};

TEST_F(EndToEndTest, UploadedBinaryFileArrivesByteIdentical) {
    ftptest::FtpServer server;
    Configure(server);
    StartConnected();
    const std::string content = BinaryContent(5 * 1024 * 1024);
    const std::string local = LocalFile("call.wav", content);
    ASSERT_EQ(Ctl({"upload", local, "call.wav"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf("Kessa_sumLong") == "1"; }, 60s));
    EXPECT_EQ(ftptest::ReadFileBytes(server.root() + "/call.wav"), content);
    const auto status = Status();
    EXPECT_EQ(status.at("FTP_OpenConnection"), "True");
    EXPECT_EQ(status.at("FileName"), "");
    EXPECT_EQ(status.at("MEMO").rfind("Time:", 0), 0u) << status.at("MEMO");
    EXPECT_NE(status.at("MEMO").find(" Total:0001"), std::string::npos);
    EXPECT_EQ(status.at("lCurrentBytes"), std::to_string(content.size()));
    EXPECT_EQ(Get("oldDataRom"), "");
    // The password never reaches the log, the program's output or the operator's view.
    for (const auto& [key, value] : status)
        EXPECT_EQ(value.find(server.password()), std::string::npos) << key;
    for (const auto& entry : fs::directory_iterator(app_ + "log"))
        EXPECT_EQ(ftptest::ReadFileBytes(entry.path()).find(server.password()), std::string::npos);
    EXPECT_EQ(ftptest::ReadFileBytes(temp_ + "/program.out").find(server.password()),
              std::string::npos);
    EXPECT_EQ(Ctl({"list"}).out.find(server.password()), std::string::npos);
}

TEST_F(EndToEndTest, BillingFileOfHundredLinesDrainsToTheServer) {
    ftptest::FtpServer server;
    Configure(server);
    std::string billing;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "rec" + std::to_string(i) + ".wav";
        billing += LocalFile(name, "call " + std::to_string(i)) + "," + name + "\r\n";
    }
    ftptest::WriteFileBytes(app_ + "CallBill.txt", billing);
    StartConnected();
    // One file a tick: about 100 s.
    ASSERT_TRUE(WaitUntil([&] { return StatusOf("Kessa_sumLong") == "100"; }, 240s))
        << StatusOf("Kessa_sumLong");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ftptest::ReadFileBytes(server.root() + "/rec" + std::to_string(i) + ".wav"),
                  "call " + std::to_string(i));
    }
    EXPECT_FALSE(fs::exists(app_ + "CallBill.txt"));
    EXPECT_EQ(Ctl({"queue", "list", app_}).out, "");
}

TEST_F(EndToEndTest, PendingFileArrivesAfterTheServerComesBack) {
    ftptest::FtpServer server;
    Configure(server);
    StartConnected();
    server.stop();
    const std::string local = LocalFile("late.wav", BinaryContent(100000));
    ASSERT_EQ(Ctl({"upload", local, "late.wav"}).exitCode, 0);
    // The transfer fails on the dead session and the connection manager takes over.
    ASSERT_TRUE(WaitUntil([&] { return StatusOf("FTP_OpenConnection") == "False"; }, 30s));
    server.restart();
    EXPECT_TRUE(Arrived(server, "late.wav", BinaryContent(100000), 60s));
    EXPECT_TRUE(WaitUntil([&] { return StatusOf("Kessa_sumLong") == "1"; }, 10s));
    EXPECT_EQ(StatusOf("FTP_OpenConnection"), "True");
    EXPECT_EQ(Get("oldDataRom"), "");
}

TEST_F(EndToEndTest, StopOrderEndsWithStatusZeroAndStampsTheDate) {
    ftptest::FtpServer server;
    Configure(server);
    StartConnected();
    ASSERT_FALSE(StatusOf("Date").empty());
    ASSERT_EQ(Ctl({"delete", "KESSA_FTP", "type", "Date"}).exitCode, 0);
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    ExpectExit(0);
    EXPECT_FALSE(StatusOf("Date").empty());
    EXPECT_EQ(StatusOf("FTP_OK"), "False");
}

// The service manager's stop, Ctrl-C and the session's hang-up run the same shutdown as
// the companion's order: status 0, a fresh "Date", and "FTP_OK" left as it was.
TEST_F(EndToEndTest, StopSignalsRunTheOrderlyShutdown) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_EQ(Ctl({"delete", "KESSA_FTP", "type", "Date"}).exitCode, 0);
        program_ = std::make_unique<Child>(std::vector<std::string>{app_ + "ftpcourier"},
                                           temp_ + "/program.out");
        // "Date" is stamped by start-up, after the handlers are in place.
        ASSERT_TRUE(WaitUntil([&] { return !StatusOf("Date").empty(); }, 30s));
        ASSERT_EQ(Ctl({"delete", "KESSA_FTP", "type", "Date"}).exitCode, 0);
        ASSERT_TRUE(program_->Signal(signal));
        ExpectExit(0);
        EXPECT_FALSE(StatusOf("Date").empty());
        EXPECT_EQ(StatusOf("FTP_OK"), "True");
    }
}

// How the program is stopped while a large file is being sent: the companion's flag, a
// stop signal, or a kill. While it is down the companion names its next file over the one
// that was in transfer. At the next start both arrive whole, and nothing else is left on
// the server (no partial file).
struct StopDuringUpload {
    const char* name;
    int signal;  // 0: ftpcourier-ctl stop
};

void PrintTo(const StopDuringUpload& row, std::ostream* os) { *os << row.name; }

class StopDuringUploadTest : public EndToEndTest,
                             public ::testing::WithParamInterface<StopDuringUpload> {};

TEST_P(StopDuringUploadTest, TakenPairSurvivesTheStopAndTheNextName) {
    // A slow link, so that the stop comes while the transfer runs.
    ftptest::FtpServer server({.args = {"--max-upload-rate", "2000000"}});
    Configure(server);
    StartConnected();
    const std::string contentA = BinaryContent(6 * 1000 * 1000);
    const std::string local = LocalFile("a.wav", contentA);
    ASSERT_NO_FATAL_FAILURE(UploadUnderWay(local, "a.wav"));
    ASSERT_EQ(Ctl({"delete", "KESSA_FTP", "type", "Date"}).exitCode, 0);
    if (GetParam().signal == 0) {
        ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    } else {
        ASSERT_TRUE(program_->Signal(GetParam().signal));
    }
    if (GetParam().signal == SIGKILL) {
        ExpectExit(-1);
    } else {
        ExpectExit(0);
        // Not sent, and no file is reported as under transfer by a program that stopped.
        EXPECT_EQ(StatusOf("Kessa_sumLong"), "");
        EXPECT_EQ(StatusOf("FileName"), "");
        EXPECT_FALSE(StatusOf("Date").empty());
    }
    // The taken pair is in the journal, so it may be named over.
    EXPECT_EQ(Ctl({"queue", "list", app_}).out, local + "\ta.wav\n");
    const std::string contentB = "next call";
    const std::string next = LocalFile("b.wav", contentB);
    const ProcessResult named = Ctl({"upload", next, "b.wav"});
    EXPECT_EQ(named.exitCode, 0) << named.err;

    ASSERT_EQ(Ctl({"set", "KESSA_FTP", "type", "FTP_OK", "True"}).exitCode, 0);
    StartConnected();
    EXPECT_TRUE(Arrived(server, "b.wav", contentB, 60s));
    EXPECT_TRUE(Arrived(server, "a.wav", contentA, 60s));
    EXPECT_TRUE(WaitUntil([&] { return Ctl({"queue", "list", app_}).out.empty(); }, 10s));
    EXPECT_EQ(Ctl({"queue", "failed", app_}).out, "");
    std::vector<std::string> onServer;
    for (const auto& entry : fs::directory_iterator(server.root())) {
        onServer.push_back(entry.path().filename().string());
    }
    std::sort(onServer.begin(), onServer.end());
    EXPECT_EQ(onServer, (std::vector<std::string>{"a.wav", "b.wav"}));
    EXPECT_EQ(Get("oldDataRom"), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, StopDuringUploadTest,
                         ::testing::Values(StopDuringUpload{"CompanionOrder", 0},
                                           StopDuringUpload{"Sigterm", SIGTERM},
                                           StopDuringUpload{"Sigkill", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program killed (SIGKILL) while three sessions send a backlog: the journal holds the
// three pairs under way, and after a restart every file arrives once, whole, under its own
// name, with no partial file left on the server.
TEST_F(EndToEndTest, KilledDuringParallelTransfersEveryFileArrivesOnceWhole) {
    // A slow link, so that the kill comes while three transfers run.
    ftptest::FtpServer server({.args = {"--note-logins", "--max-upload-rate", "300000"}});
    Configure(server);
    ASSERT_EQ(Ctl({"configure", "--sessions", "3"}).exitCode, 0);
    std::map<std::string, std::string> expected;  // remote name -> content
    for (int i = 0; i < 6; ++i) {
        const std::string remote = "p" + std::to_string(i) + ".wav";
        std::string content = BinaryContent(1200000 + static_cast<size_t>(i) * 1000);
        content.replace(0, remote.size(), remote);
        ASSERT_EQ(Ctl({"queue", "add", app_, LocalFile(remote, content), remote}).exitCode, 0);
        expected[remote] = content;
    }
    const auto onServer = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(server.root())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    StartConnected();
    ASSERT_TRUE(WaitUntil(
        [&] {
            int growing = 0;
            for (const std::string& name : onServer()) {
                if (name.ends_with(".ftpcourier-part") &&
                    fs::file_size(server.root() + "/" + name) > 0) {
                    ++growing;
                }
            }
            return growing == 3;
        },
        30s));
    ASSERT_TRUE(program_->Signal(SIGKILL));
    ExpectExit(-1);
    const auto journal =
        testsupport::ExecSql(app_ + "FTPmdb.Data", "SELECT nowData FROM InTransfer");
    EXPECT_EQ(journal.size(), 3u);

    StartConnected();
    ASSERT_TRUE(WaitUntil([&] { return Ctl({"queue", "list", app_}).out.empty(); }, 120s));
    std::vector<std::string> names;
    for (const auto& [remote, content] : expected) {
        names.push_back(remote);
        EXPECT_TRUE(ftptest::ReadFileBytes(server.root() + "/" + remote) == content) << remote;
    }
    EXPECT_EQ(onServer(), names);
    EXPECT_EQ(Ctl({"queue", "failed", app_}).out, "");
    EXPECT_TRUE(
        testsupport::ExecSql(app_ + "FTPmdb.Data", "SELECT nowData FROM InTransfer").empty());
    // Each of the three went on from its partial file, in whichever session took it.
    std::istringstream activity(ftptest::ReadFileBytes(temp_ + "/state/ftpcourier/activity.log"));
    int resumed = 0;
    for (std::string line; std::getline(activity, line);) {
        if (line.find(" Resumed ") != std::string::npos) ++resumed;
    }
    EXPECT_EQ(resumed, 3);
}

// The companion names files one after another (each once the program took the last one,
// "Timer5" back at "False", plus 50 ms) while a backlog from the billing file drains. Every
// file, each with bytes of its own, arrives under its own name; none is lost, none lands
// under another's name. FTPCOURIER_BURST_BACKLOG and FTPCOURIER_BURST_NAMED set the counts
// (600 and 40 by default, as in CI).
TEST_F(EndToEndTest, CompanionNamingDuringABacklogMixesNothing) {
    ftptest::FtpServer server;
    BurstDuringABacklog(server, {});
}

// Against a real vsftpd that requires TLS for the login and for the data, and refuses a
// data connection whose TLS session is not the control connection's, resumed. vsftpd needs
// root here (a local user); elsewhere these tests skip, except with
// FTPCOURIER_REQUIRE_VSFTPD=1 (CI), where that is a failure.
// The libraries a process has mapped, as /proc lists them.
std::string MappedFiles(pid_t pid) {
    return ftptest::ReadFileBytes("/proc/" + std::to_string(pid) + "/maps");
}

// OpenSSL is loaded by the first TLS connection: a program whose server does not speak TLS
// (AUTH TLS refused, so plain FTP) never maps it.
TEST_F(EndToEndTest, PlainSessionNeverLoadsOpenSsl) {
    ftptest::FtpServer server;
    Configure(server);
    StartConnected();
    ASSERT_EQ(Ctl({"upload", LocalFile("call.wav", "plain"), "call.wav"}).exitCode, 0);
    ASSERT_TRUE(Arrived(server, "call.wav", "plain", 30s));
    const std::string maps = MappedFiles(program_->pid());
    ASSERT_NE(maps.find("libQt6Core"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libssl"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libcrypto"), std::string::npos) << maps;
}

// A server on ::1 only: what check reaches, the program reaches and sends to.
TEST_F(EndToEndTest, ServerOnIpv6OnlyIsReachedAsCheckReachesIt) {
    if (!ftptest::HasIpv6Loopback()) GTEST_SKIP() << "no ::1 here";
    ftptest::FtpServer server({.args = {"--listen-host", "::1"}});
    Configure(server, "::1");
    const ProcessResult check = Ctl({"check"});
    ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
    StartConnected();
    const std::string content = BinaryContent(200000);
    ASSERT_EQ(Ctl({"upload", LocalFile("v6.wav", content), "v6.wav"}).exitCode, 0);
    EXPECT_TRUE(Arrived(server, "v6.wav", content, 30s));
    EXPECT_TRUE(program_->Running());
}

class VsftpdTest : public EndToEndTest {
  protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        FTPTEST_NEED_VSFTPD();
        cert_ = ftptest::MakeCertificate(temp_, "vsftpd");
    }

    std::string Tls(const std::string& key) { return Get(key, "ftpcourier", "TLS"); }

    static bool HasLine(const std::string& text, const std::string& pattern) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (std::regex_match(line, std::regex(pattern))) return true;
        return false;
    }

    // Starts the program, has it send CONTENT as NAME like the companion would, and waits
    // until it is on the server, byte for byte.
    void StartAndUpload(const ftptest::Vsftpd& server, const std::string& name,
                        const std::string& content) {
        StartConnected();
        ASSERT_EQ(Ctl({"upload", LocalFile(name, content), name}).exitCode, 0);
        ASSERT_TRUE(WaitUntil([&] { return StatusOf("Kessa_sumLong") == "1"; }, 60s))
            << StatusOf("MEMO") << "\n"
            << server.log();
        EXPECT_EQ(ftptest::ReadFileBytes(server.root() + "/" + name), content);
    }

    // The program's diagnostic log, every file of it.
    std::string ProgramLog() {
        std::string text;
        for (const auto& entry : fs::directory_iterator(app_ + "log"))
            text += ftptest::ReadFileBytes(entry.path());
        return text;
    }

    // The password reaches neither vsftpd's log nor anything the program or ctl wrote.
    void ExpectPasswordNowhere(const ftptest::Vsftpd& server, const std::string& ctlOutput) {
        EXPECT_EQ(server.log().find(server.password()), std::string::npos);
        EXPECT_EQ(ctlOutput.find(server.password()), std::string::npos);
        EXPECT_EQ(ProgramLog().find(server.password()), std::string::npos);
        EXPECT_EQ(ftptest::ReadFileBytes(temp_ + "/program.out").find(server.password()),
                  std::string::npos);
    }

    // vsftpd's own account of the data connections' TLS: resumed, none refused for not being.
    static void ExpectDataSessionsResumed(const std::string& log) {
        EXPECT_TRUE(HasLine(log,
                            ".* DEBUG: Client \"127\\.0\\.0\\.1\", \"SSL version: TLSv1\\.[23], "
                            ".*, reused, .*"))
            << log;
        EXPECT_EQ(log.find("No SSL session reuse"), std::string::npos) << log;
    }

    ftptest::TestCertificate cert_;
};

TEST_F(VsftpdTest, AutoPinsOnFirstUseThenUploadsAndListsOverTls) {
    ftptest::Vsftpd server(cert_, /*implicitTls=*/false);
    ASSERT_NO_FATAL_FAILURE(Configure(server));
    ASSERT_EQ(Ctl({"configure", "--tls", "auto"}).exitCode, 0);

    // check alone pins nothing; check --trust takes the self-signed certificate knowingly.
    // Its probe goes up and away again.
    ASSERT_EQ(Ctl({"check"}).exitCode, 0);
    EXPECT_EQ(Tls("Pin"), "");
    const ProcessResult check = Ctl({"check", "--trust"});
    ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_TRUE(HasLine(check.out,
                        "certificate accepted: not verified; pinned now, as --trust "
                        "asked"))
        << check.out;
    EXPECT_TRUE(HasLine(check.out, "upload ftpcourier-check-.*: OK 226 Transfer complete\\."))
        << check.out;
    EXPECT_TRUE(HasLine(check.out, "delete ftpcourier-check-.*: OK 250 .*")) << check.out;
    EXPECT_TRUE(HasLine(server.log(),
                        ".* OK UPLOAD: Client \"127.0.0.1\", "
                        "\"/ftpcourier-check-[^\"]*\", 28 bytes.*"))
        << server.log();
    EXPECT_TRUE(fs::is_empty(server.root()));
    EXPECT_EQ(Tls("Pin"), cert_.fingerprint);
    // Its login over TLS in Auto requires TLS from now on, as the program's does.
    EXPECT_TRUE(HasLine(check.out, "TLS: logged in over TLS; Mode set to Require")) << check.out;
    EXPECT_EQ(Tls("Mode"), "Require");

    // The program takes it on first use as well and, after its first login over TLS,
    // requires TLS from then on.
    ASSERT_EQ(Ctl({"configure", "--unpin", "--tls", "auto"}).exitCode, 0);
    ASSERT_EQ(Tls("Pin"), "");
    const std::string content = BinaryContent(3 * 1024 * 1024);
    ASSERT_NO_FATAL_FAILURE(StartAndUpload(server, "call.wav", content));
    EXPECT_NE(MappedFiles(program_->pid()).find("libssl.so.3"), std::string::npos);
    EXPECT_EQ(Tls("Mode"), "Require");
    EXPECT_EQ(Tls("Pin"), cert_.fingerprint);
    const std::string programLog = ProgramLog();
    EXPECT_NE(programLog.find("TLS: pinned the certificate of 127.0.0.1 on first use, SHA-256 "),
              std::string::npos)
        << programLog;
    EXPECT_NE(programLog.find("TLS: 127.0.0.1 logged in over TLS; Mode set to Require"),
              std::string::npos)
        << programLog;

    // ls in Require with the pin.
    const ProcessResult ls = Ctl({"ls"});
    EXPECT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out.rfind("call.wav\t" + std::to_string(content.size()) + "\t", 0), 0u) << ls.out;

    const std::string log = server.log();
    // The data goes to the partial name and is renamed once the server confirmed it.
    EXPECT_TRUE(HasLine(
        log, ".* OK UPLOAD: Client \"127.0.0.1\", \"/call.wav.ftpcourier-part\", 3145728 bytes.*"))
        << log;
    EXPECT_TRUE(HasLine(
        log, ".* OK RENAME: Client \"127.0.0.1\", \"/call.wav.ftpcourier-part /call.wav\".*"))
        << log;
    EXPECT_TRUE(HasLine(log, ".* FTP response: Client \"127.0.0.1\", \"226 Directory send OK\\.\""))
        << log;
    ExpectDataSessionsResumed(log);
    ExpectPasswordNowhere(server, check.out + check.err + ls.out + ls.err);
}

// vsftpd listening on ::1 only (listen_ipv6): the program connects over IPv6, pins the
// certificate on first use and uploads over TLS.
TEST_F(VsftpdTest, Ipv6OnlyServerUploadsOverTls) {
    if (!ftptest::HasIpv6Loopback()) GTEST_SKIP() << "no ::1 here";
    ftptest::Vsftpd server(cert_, /*implicitTls=*/false, /*ipv6=*/true);
    ASSERT_NO_FATAL_FAILURE(Configure(server, "::1"));
    ASSERT_EQ(Ctl({"configure", "--tls", "auto"}).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(StartAndUpload(server, "call.wav", BinaryContent(300000)));
    EXPECT_EQ(Tls("Pin"), cert_.fingerprint);
    EXPECT_TRUE(HasLine(server.log(), ".* OK RENAME: Client \"::1\", .*")) << server.log();
    ExpectPasswordNowhere(server, "");
}

// Refused before the password is sent: plain FTP by vsftpd (its reply to USER); a
// certificate that is not the pinned one, or that does not verify in Require (which pins
// nothing on first use), by the client right after the handshake, before USER.
TEST_F(VsftpdTest, OffAndAnUnacceptedCertificateFailBeforeThePassword) {
    ftptest::Vsftpd server(cert_, /*implicitTls=*/false);
    ASSERT_NO_FATAL_FAILURE(Configure(server));
    struct Row {
        const char* what;
        std::vector<std::string> tls;  // configure's TLS options
        std::string connectLine;       // the failed step's line, from its ": FAILED"
        std::string pinAfter;
        bool sentUser;
    };
    const std::string otherPin(64, 'A');
    const std::vector<Row> rows = {
        {"Off",
         {"--tls", "off", "--unpin"},
         ": FAILED Login refused: 530 Non-anonymous sessions must use encryption\\.",
         "",
         true},
        {"Require, another pin",
         {"--tls", "require", "--pin", otherPin},
         ": FAILED Certificate of 127\\.0\\.0\\.1:[0-9]+ refused: not the pinned one: the "
         "certificate changed.*",
         otherPin,
         false},
        {"Require, nothing pinned",
         {"--tls", "require", "--unpin"},
         ": FAILED Certificate of 127\\.0\\.0\\.1:[0-9]+ refused: it could not be verified: "
         "self-signed .*",
         "",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> configure = {"configure"};
        configure.insert(configure.end(), row.tls.begin(), row.tls.end());
        ASSERT_EQ(Ctl(configure).exitCode, 0);
        const std::size_t logBefore = server.log().size();
        for (const char* command : {"check", "ls"}) {
            SCOPED_TRACE(command);
            const ProcessResult r = Ctl({command});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(HasLine(
                r.err, "(.*: )?connect to 127\\.0\\.0\\.1 as " + server.user() + row.connectLine))
                << "stdout:\n"
                << r.out << "stderr:\n"
                << r.err;
            ExpectPasswordNowhere(server, r.out + r.err);
        }
        const std::string sessions = server.log().substr(logBefore);
        EXPECT_EQ(sessions.find("PASS"), std::string::npos) << sessions;
        EXPECT_EQ(sessions.find("\"USER ") != std::string::npos, row.sentUser) << sessions;
        EXPECT_EQ(
            sessions.find("FTP command: Client \"127.0.0.1\", \"AUTH TLS\"") != std::string::npos,
            !row.sentUser)
            << sessions;
        EXPECT_EQ(Tls("Pin"), row.pinAfter);
    }
    EXPECT_TRUE(fs::is_empty(server.root()));
}

TEST_F(VsftpdTest, ImplicitTlsVerifiedByTheCaFileUploads) {
    ftptest::Vsftpd server(cert_, /*implicitTls=*/true);
    ASSERT_NO_FATAL_FAILURE(Configure(server));
    ASSERT_EQ(Ctl({"configure", "--tls", "implicit", "--ca-file", cert_.certificate}).exitCode, 0);
    const ProcessResult check = Ctl({"check"});
    ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_TRUE(HasLine(check.out, "certificate accepted: verified")) << check.out;

    ASSERT_NO_FATAL_FAILURE(StartAndUpload(server, "implicit.wav", BinaryContent(1024 * 1024)));
    // Only Auto is turned into Require, and nothing is pinned where the certificate verifies.
    EXPECT_EQ(Tls("Mode"), "Implicit");
    EXPECT_EQ(Tls("Pin"), "");
    const std::string log = server.log();
    EXPECT_EQ(log.find("FTP command: Client \"127.0.0.1\", \"AUTH TLS\""), std::string::npos)
        << log;
    ExpectDataSessionsResumed(log);
    ExpectPasswordNowhere(server, check.out + check.err);
}

// SFTP through the whole program against a real OpenSSH sshd (internal-sftp) on 127.0.0.1:
// the same delivery as over FTP, the host key pinned on first use. Without sshd these skip,
// except with FTPCOURIER_REQUIRE_SSHD=1 (CI), where that is a failure.
class SftpEndToEndTest : public EndToEndTest {
  protected:
    void SetUp() override {
        FTPTEST_NEED_SSHD();
        EndToEndTest::SetUp();
        server_ = std::make_unique<ftptest::Sshd>();
    }
    void ConfigureSftp(const std::string& folder = "") {
        Configure(*server_, "127.0.0.1", {"--protocol", "sftp", "--path", folder});
    }
    std::string ActivityLog() {
        return ftptest::ReadFileBytes(temp_ + "/state/ftpcourier/activity.log");
    }
    // Every file below the server's root, as paths relative to it.
    std::vector<std::string> OnServer() {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(server_->root())) {
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), server_->root()).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    std::unique_ptr<ftptest::Sshd> server_;
};

struct SftpUpload {
    const char* name;
    const char* folder;  // "PatH"; missing levels are made
    const char* remote;  // the pair's remote name
    const char* landsAt;
};

void PrintTo(const SftpUpload& row, std::ostream* os) { *os << row.name; }

class SftpUploadTest : public SftpEndToEndTest, public ::testing::WithParamInterface<SftpUpload> {};

TEST_P(SftpUploadTest, ArrivesWholeUnderItsNameAndPinsTheHostKeyOnFirstUse) {
    const SftpUpload& row = GetParam();
    ConfigureSftp(row.folder);
    StartConnected();
    const std::string content = BinaryContent(3 * 1024 * 1024 + 17);
    const std::string local = LocalFile("call.wav", content);
    ASSERT_EQ(Ctl({"upload", local, row.remote}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return StatusOf("Kessa_sumLong") == "1"; }, 60s)) << ActivityLog();
    EXPECT_EQ(ftptest::ReadFileBytes(server_->root() + "/" + row.landsAt), content);
    // Nothing else: no partial file left beside it.
    EXPECT_EQ(OnServer(), std::vector<std::string>{row.landsAt});
    EXPECT_EQ(StatusOf("lCurrentBytes"), std::to_string(content.size()));
    // Trust on first use: pinned, and said so with the fingerprint.
    const std::string fingerprint = server_->fingerprint();
    EXPECT_EQ(Get("HostKeyPin", "ftpcourier", "SSH"), fingerprint);
    const std::string log = ActivityLog();
    EXPECT_NE(log.find("trust on first use"), std::string::npos) << log;
    EXPECT_NE(log.find(fingerprint), std::string::npos) << log;
    const ProcessResult json = Ctl({"status", "--json"});
    EXPECT_NE(json.out.find("\"protocol\":\"SFTP\""), std::string::npos) << json.out;
    // The password never reaches the logs or the program's output.
    ASSERT_FALSE(server_->password().empty());
    EXPECT_EQ(log.find(server_->password()), std::string::npos);
    for (const auto& entry : fs::directory_iterator(app_ + "log"))
        EXPECT_EQ(ftptest::ReadFileBytes(entry.path()).find(server_->password()),
                  std::string::npos);
    EXPECT_EQ(ftptest::ReadFileBytes(temp_ + "/program.out").find(server_->password()),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Folders, SftpUploadTest,
                         ::testing::Values(SftpUpload{"LoginFolder", "", "call.wav", "call.wav"},
                                           SftpUpload{"MissingNestedFolder", "in/2026/12",
                                                      "call.wav", "in/2026/12/call.wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SftpEndToEndTest, RefusedFolderEndsInFtpFailed) {
    // The login user may not write here.
    const std::string locked = server_->root() + "/locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ConfigureSftp();
    StartConnected();
    const std::string local = LocalFile("x.wav", "refused bytes");
    ASSERT_EQ(Ctl({"upload", local, "locked/x.wav"}).exitCode, 0);
    // Three refusals, each after its retry delay.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return !Ctl({"queue", "failed", app_}).out.empty();
        },
        120s))
        << ActivityLog();
    const std::string failed = Ctl({"queue", "failed", app_}).out;
    EXPECT_EQ(failed.rfind(local + "\tlocked/x.wav\t3\t", 0), 0u) << failed;
    EXPECT_NE(failed.find("ermission denied"), std::string::npos) << failed;
    // In the words an FTP refusal has.
    EXPECT_NE(failed.find("Server 127.0.0.1:" + std::to_string(server_->port()) +
                          " refused sending locked/x.wav"),
              std::string::npos)
        << failed;
    EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(SftpEndToEndTest, ChangedHostKeyIsRefusedBeforeThePassword) {
    ConfigureSftp();
    StartConnected();
    const std::string pinned = server_->fingerprint();
    ASSERT_EQ(Get("HostKeyPin", "ftpcourier", "SSH"), pinned);
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    ExpectExit(0);
    server_->changeHostKey();
    const std::string now = server_->fingerprint();
    ASSERT_NE(now, pinned);
    const auto logins = [&] {
        const std::string log = server_->log();
        size_t n = 0;
        for (size_t at = log.find("userauth-request"); at != std::string::npos;
             at = log.find("userauth-request", at + 1))
            ++n;
        return n;
    };
    const size_t loginsBefore = logins();
    ASSERT_EQ(Ctl({"set", "KESSA_FTP", "type", "FTP_OK", "True"}).exitCode, 0);
    program_ = std::make_unique<Child>(std::vector<std::string>{app_ + "ftpcourier"},
                                       temp_ + "/program2.out");
    ASSERT_TRUE(WaitUntil(
        [&] { return ActivityLog().find("SFTP: 127.0.0.1 refused") != std::string::npos; }, 30s))
        << ActivityLog();
    const std::string log = ActivityLog();
    const std::string line = log.substr(log.find("SFTP: 127.0.0.1 refused"));
    EXPECT_NE(line.find(pinned), std::string::npos) << line;
    EXPECT_NE(line.find(now), std::string::npos) << line;
    EXPECT_EQ(StatusOf("FTP_OpenConnection"), "False");
    EXPECT_EQ(Get("HostKeyPin", "ftpcourier", "SSH"), pinned);  // never pinned over
    EXPECT_EQ(logins(), loginsBefore) << server_->log();
    // check shows the new key and changes nothing.
    const ProcessResult check = Ctl({"check"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE((check.out + check.err).find(now), std::string::npos) << check.out << check.err;
    EXPECT_EQ(Get("HostKeyPin", "ftpcourier", "SSH"), pinned);
}

TEST_F(SftpEndToEndTest, CheckNeverPinsButCheckTrustDoes) {
    ConfigureSftp();
    const ProcessResult check = Ctl({"check"});
    EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("SFTP host key: ssh-ed25519 " + server_->fingerprint()),
              std::string::npos)
        << check.out;
    EXPECT_EQ(Get("HostKeyPin", "ftpcourier", "SSH"), "");
    const ProcessResult trusted = Ctl({"check", "--trust"});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.out << trusted.err;
    EXPECT_NE(trusted.out.find("pinned now, as --trust asked"), std::string::npos) << trusted.out;
    EXPECT_EQ(Get("HostKeyPin", "ftpcourier", "SSH"), server_->fingerprint());
    const ProcessResult again = Ctl({"check"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("host key accepted: pinned"), std::string::npos) << again.out;
    // An empty folder is the login folder.
    EXPECT_NE(again.out.find("enter folder ~: OK"), std::string::npos) << again.out;
    // The probe is gone again; ls lists what is there.
    ftptest::WriteFileBytes(server_->root() + "/seen.wav", "12345");
    const ProcessResult ls = Ctl({"ls", "*.wav"});
    EXPECT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out.rfind("seen.wav\t5\t", 0), 0u) << ls.out;
    EXPECT_NE(ls.out.find("\t-\n"), std::string::npos) << ls.out;
}

// A server that takes the connection and never says a word: the stop order still ends the
// wait at once (the SSH reply timeout is 30 s).
TEST_F(SftpEndToEndTest, StopOrderEndsAWaitOnASilentServer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    ASSERT_EQ(Ctl({"configure", "--server", "127.0.0.1", "--user", "rec", "--port", port, "--auto",
                   "Y", "--protocol", "sftp"})
                  .exitCode,
              0);
    program_ = std::make_unique<Child>(std::vector<std::string>{app_ + "ftpcourier"},
                                       temp_ + "/program.out");
    // The first attempt connects, and its handshake waits on the silent server.
    pollfd incoming{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&incoming, 1, 20000), 1) << "the program never connected";
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const auto ordered = std::chrono::steady_clock::now();
    ASSERT_EQ(Ctl({"stop"}).exitCode, 0);
    int status = 99;
    ASSERT_TRUE(program_->WaitExit(10s, status));
    EXPECT_EQ(status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - ordered, 4s);
    ::close(connection);
    ::close(listener);
}

// A backlog over SFTP with three sessions allowed: the extra sessions log in with the host
// key session one pinned, and every file arrives once, whole, under its own name.
TEST_F(SftpEndToEndTest, ABacklogGoesOverSeveralSessionsEachFileOnceWhole) {
    ConfigureSftp();
    ASSERT_EQ(Ctl({"configure", "--sessions", "3"}).exitCode, 0);
    StartConnected();
    std::map<std::string, std::string> expected;  // remote name -> content
    for (int i = 0; i < 40; ++i) {
        const std::string remote = "b" + std::to_string(i) + ".wav";
        std::string content = BinaryContent(300000 + static_cast<size_t>(i) * 7);
        content.replace(0, remote.size(), remote);
        ASSERT_EQ(Ctl({"queue", "add", app_, LocalFile(remote, content), remote}).exitCode, 0);
        expected[remote] = content;
    }
    ASSERT_TRUE(WaitUntil([&] { return StatusOf("Kessa_sumLong") == "40"; }, 120s))
        << ActivityLog();
    std::vector<std::string> names;
    for (const auto& [remote, content] : expected) {
        names.push_back(remote);
        EXPECT_EQ(ftptest::ReadFileBytes(server_->root() + "/" + remote), content) << remote;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(OnServer(), names);  // no partial file, nothing twice
    const std::string log = server_->log();
    size_t logins = 0;
    for (size_t at = log.find("Accepted "); at != std::string::npos;
         at = log.find("Accepted ", at + 1))
        ++logins;
    EXPECT_GE(logins, 2u) << log;
    EXPECT_EQ(ActivityLog().find("failed"), std::string::npos) << ActivityLog();
}

TEST_F(SftpEndToEndTest, CompanionNamingDuringABacklogMixesNothing) {
    BurstDuringABacklog(*server_, {"--protocol", "sftp"});
}

// Killed in the middle of a large upload, then started again: the file arrives once,
// whole, and no partial file is left beside it.
TEST_F(SftpEndToEndTest, KilledDuringAnUploadArrivesOnceAfterTheRestart) {
    ConfigureSftp();
    StartConnected();
    const std::string content = BinaryContent(160 * 1000 * 1000);
    const std::string local = LocalFile("big.wav", content);
    ASSERT_NO_FATAL_FAILURE(UploadUnderWay(local, "big.wav"));
    ASSERT_TRUE(program_->Signal(SIGKILL));
    ExpectExit(-1);
    ASSERT_EQ(Ctl({"set", "KESSA_FTP", "type", "FTP_OK", "True"}).exitCode, 0);
    StartConnected();
    EXPECT_TRUE(Arrived(*server_, "big.wav", content, 120s));
    EXPECT_TRUE(WaitUntil([&] { return Ctl({"queue", "list", app_}).out.empty(); }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return OnServer() == std::vector<std::string>{"big.wav"}; }, 10s));
    EXPECT_EQ(OnServer(), std::vector<std::string>{"big.wav"});
    EXPECT_EQ(Ctl({"queue", "failed", app_}).out, "");
    // From the partial file the killed run left, not from the start.
    EXPECT_NE(ActivityLog().find("Resumed " + local + " as big.wav at "), std::string::npos)
        << ActivityLog();
}

}  // namespace
}  // namespace e2e
