// ftpcourier-ctl check and ls, run as the real binary against the fixture server with the
// configuration in a private settings store.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "FtpTestSupport.h"
#include "ftp/TlsSettings.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/RunProcess.h"

namespace ftptest {
namespace {

struct CtlRun {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
};

class CtlFtpTest : public FtpClientTest {
  protected:
    void Configure(const std::string& password, const std::string& folder = "") {
        using namespace keys;
        store::WriteSetting(kConfigApp, kConfigSection, kServer, "127.0.0.1");
        store::WriteSetting(kConfigApp, kConfigSection, kUser, server->user());
        store::WriteSetting(kConfigApp, kConfigSection, kPassword, password);
        store::WriteSetting(kConfigApp, kConfigSection, kRemoteDir, folder);
        store::WriteSetting(kConfigApp, kConfigSection, kPort, std::to_string(server->port()));
        store::Settings().Flush();
    }

    CtlRun Ctl(const std::vector<std::string>& args) {
        const testsupport::ProcessResult p = testsupport::RunProcess(FTPCOURIER_CTL, args);
        CtlRun r{p.exitCode, {}, p.err};
        std::istringstream in(p.out);
        for (std::string line; std::getline(in, line);) r.out.push_back(line);
        return r;
    }
};

TEST_F(CtlFtpTest, CheckPassesStepByStepAndCleansUp) {
    StartServer();
    std::filesystem::create_directory(server->root() + "/drop box");
    Configure(server->password(), "/drop box");
    const CtlRun r = Ctl({"check"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 6u);
    // A plain login is said plainly, right after the step that made it.
    EXPECT_EQ(r.out[1], ftp::kPlainLoginWarning);
    const std::vector<std::string> starts = {
        "connect to 127.0.0.1 as courier: OK 230", "enter folder /drop box: OK 2",
        "upload ftpcourier-check-", "size of ftpcourier-check-", "delete ftpcourier-check-"};
    for (size_t i = 0; i < starts.size(); ++i) {
        const std::string& line = r.out[i == 0 ? 0 : i + 1];
        EXPECT_EQ(line.rfind(starts[i], 0), 0u) << line;
        EXPECT_NE(line.find(": OK"), std::string::npos) << line;
        EXPECT_EQ(line.find(server->password()), std::string::npos);
    }
    EXPECT_NE(r.out[3].find("226"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(server->root() + "/drop box"));
}

TEST_F(CtlFtpTest, CheckReportsTheFailingStep) {
    struct Row {
        std::vector<std::string> serverArgs;
        bool goodPassword;
        size_t lines;
        std::string lastLine;
    };
    // The passed steps (and the plain-FTP warning) on stdout, the failed one on stderr.
    const std::vector<Row> rows = {
        {{},
         false,
         0,
         "connect to 127.0.0.1 as courier: FAILED Login refused: 530 Authentication failed."},
        {{"--stor-fail-code", "553"}, true, 3, ".txt: 553 Refused by test server."},
        {{"--fail-after-data", "552"},
         true,
         3,
         ".txt (28 of 28 bytes sent): 552 Insufficient storage space on test server."},
        // A server that quotes the password in a reply other than the login's.
        {{"--stor-echo-pass"}, true, 3, ".txt: 553 Refused; the password was ********"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lastLine);
        StartServer(row.serverArgs);
        const std::string wrong = "Not-The-Password7";
        Configure(row.goodPassword ? server->password() : wrong);
        const CtlRun r = Ctl({"check"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.size(), row.lines);
        EXPECT_TRUE(r.err.ends_with(row.lastLine + "\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find(wrong), std::string::npos);
        for (const auto& line : r.out) {
            EXPECT_EQ(line.find(wrong), std::string::npos);
            EXPECT_EQ(line.find(server->password()), std::string::npos);
        }
        EXPECT_TRUE(std::filesystem::is_empty(server->root())) << "a probe was left behind";
    }
}

TEST_F(CtlFtpTest, CheckPinsOnlyWhenTrustedThenReportsHowTheCertificateWasTaken) {
    const TestCertificate cert = Certificate("self");
    StartServer({"--tls-cert", cert.serverPem, "--tls-required", "--tls-require-reuse"});
    Configure(server->password());
    const std::string colon = ftp::ColonFingerprint(cert.fingerprint);
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string mode, caFile;
        int status;
        std::string connectEnd;  // how the connect line ends
        std::string accepted;    // the "certificate accepted:" line, its start
        bool modeSet;            // Auto moved to Require, said on a line of its own
        std::string pinAfter;    // the stored pin afterwards
    };
    // check alone changes no trust; --trust pins what it was shown.
    const std::vector<Row> rows = {
        {"Auto, first use",
         {"check"},
         "",
         "",
         0,
         ": OK 230 Login successful.",
         "certificate accepted: not verified, and not pinned (check changes nothing); compare "
         "the fingerprint above with the server's own, then trust it with ftpcourier-ctl "
         "configure --pin " +
             colon + " or ftpcourier-ctl check --trust",
         false,
         ""},
        {"Auto, first use, trusted",
         {"check", "--trust"},
         "",
         "",
         0,
         ": OK 230 Login successful.",
         "certificate accepted: not verified; pinned now, as --trust asked",
         true,
         cert.fingerprint},
        {"Auto, pinned before",
         {"check"},
         "Auto",
         "",
         0,
         ": OK 230 Login successful.",
         "certificate accepted: pinned",
         false,
         cert.fingerprint},
        {"Require with the CA file",
         {"check"},
         "Require",
         cert.certificate,
         0,
         ": OK 230 Login successful.",
         "certificate accepted: verified",
         false,
         cert.fingerprint},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, row.mode);
        store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsCaFile, row.caFile);
        store::Settings().Flush();
        const CtlRun r = Ctl(row.args);
        EXPECT_EQ(r.status, row.status) << r.err;
        ASSERT_EQ(r.out.size(), row.modeSet ? 12u : 11u);
        EXPECT_TRUE(r.out[0].ends_with(row.connectEnd)) << r.out[0];
        EXPECT_TRUE(r.out[1].rfind("TLS: TLSv1.3, TLS_", 0) == 0) << r.out[1];
        EXPECT_EQ(r.out[2], "certificate subject: CN=ftpcourier-test");
        EXPECT_EQ(r.out[3], "certificate issuer: CN=ftpcourier-test");
        EXPECT_TRUE(
            std::regex_match(r.out[4], std::regex("certificate valid: [-0-9]{10} [:0-9]{8} UTC "
                                                  "to [-0-9]{10} [:0-9]{8} UTC")))
            << r.out[4];
        EXPECT_EQ(r.out[5], "certificate SHA-256: " + colon);
        EXPECT_EQ(r.out[6], row.accepted);
        if (row.modeSet) {
            EXPECT_EQ(r.out[7], "TLS: logged in over TLS; Mode set to Require");
        }
        EXPECT_NE(r.out[row.modeSet ? 9 : 8].find(": OK 226"), std::string::npos);
        EXPECT_EQ(store::ReadSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, ""),
                  row.pinAfter);
        // Without --trust, check changes neither the pin nor the mode.
        EXPECT_EQ(store::ReadSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, ""),
                  row.modeSet ? "Require" : row.mode);
    }

    // Refused: the pin is another certificate's (and nothing verifies it); the lines still
    // show what the server sent.
    store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, "Auto");
    store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsCaFile, "");
    store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, std::string(64, 'A'));
    store::Settings().Flush();
    const CtlRun r = Ctl({"check"});
    EXPECT_EQ(r.status, 1);
    // The failed step goes to stderr; what the server showed stays on stdout.
    ASSERT_EQ(r.out.size(), 6u);
    EXPECT_NE(r.err.find(": FAILED Certificate of 127.0.0.1:" + std::to_string(server->port()) +
                         " refused: not the pinned one: the certificate changed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out[4], "certificate SHA-256: " + colon);
    EXPECT_EQ(r.out[5].rfind("certificate accepted: no: the certificate changed", 0), 0u)
        << r.out[5];
    for (const auto& line : r.out) EXPECT_EQ(line.find(server->password()), std::string::npos);
    EXPECT_EQ(r.err.find(server->password()), std::string::npos);
    EXPECT_EQ(store::ReadSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, ""),
              std::string(64, 'A'));
}

TEST_F(CtlFtpTest, LsFollowsTheConfiguredTlsMode) {
    const TestCertificate cert = Certificate("self");
    StartServer({"--tls-cert", cert.serverPem, "--tls-required", "--tls-require-reuse"});
    WriteFileBytes(server->root() + "/rec.wav", "12345");
    Configure(server->password());
    store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, "Require");
    store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, cert.fingerprint);
    store::Settings().Flush();
    CtlRun r = Ctl({"ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].rfind("rec.wav\t5\t", 0), 0u) << r.out[0];

    store::WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, "Off");
    store::Settings().Flush();
    r = Ctl({"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(": FAILED Login refused: 550 SSL/TLS required on the control channel."),
              std::string::npos)
        << r.err;
}

TEST_F(CtlFtpTest, LsPrintsOneLinePerEntry) {
    StartServer({"--no-mlsd"});
    WriteFileBytes(server->root() + "/a b.txt", "12345");
    WriteFileBytes(server->root() + "/c.bin", "1");
    std::filesystem::create_directory(server->root() + "/dir");
    const time_t stamp = 1709288400;  // 2024-03-01 10:20 UTC
    utimbuf times{stamp, stamp};
    utime((server->root() + "/a b.txt").c_str(), &times);
    Configure(server->password());

    CtlRun r = Ctl({"ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::sort(r.out.begin(), r.out.end());
    ASSERT_EQ(r.out.size(), 3u);
    const std::regex line(
        "([^\t]+)\t(-?[0-9]+)\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t([d-])");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out[0], m, line)) << r.out[0];
    EXPECT_EQ(m[1], "a b.txt");
    EXPECT_EQ(m[2], "5");
    EXPECT_EQ(m[3], "-");
    EXPECT_NE(r.out[0].find("\t2024-03-01 "), std::string::npos) << r.out[0];
    ASSERT_TRUE(std::regex_match(r.out[2], m, line)) << r.out[2];
    EXPECT_EQ(m[1], "dir");
    EXPECT_EQ(m[3], "d");

    r = Ctl({"ls", "*.bin"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].rfind("c.bin\t1\t", 0), 0u);

    r = Ctl({"ls", "*.none"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.empty());

    EXPECT_EQ(Ctl({"ls", "a", "b"}).status, 2);
}

// Names from the server reach the terminal with their control characters escaped, the
// password hidden, and one entry a line.
TEST_F(CtlFtpTest, LsEscapesControlCharactersInNames) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--no-mlsd"}}) {
        SCOPED_TRACE(args.empty() ? "MLSD" : "LIST");
        StartServer(args);
        const std::vector<std::pair<std::string, std::string>> names = {
            {"\x1b]0;owned\x07title.wav", "\\x1b]0;owned\\x07title.wav"},
            {"clear\x1b[2J\x1b[H.wav", "clear\\x1b[2J\\x1b[H.wav"},
            {"bell\x07.wav", "bell\\x07.wav"},
            {"del\x7f.wav", "del\\x7f.wav"},
            {"csi\xc2\x9b"
             "31m.wav",
             "csi\\xc2\\x9b"
             "31m.wav"},
            {"tab\there.wav", "tab\\x09here.wav"},
            {"\xe4\xb8\xad.wav", "\xe4\xb8\xad.wav"},
            {"pw-" + server->password() + ".wav", "pw-********.wav"},
        };
        for (const auto& [name, shown] : names) WriteFileBytes(server->root() + "/" + name, "1");
        Configure(server->password());
        CtlRun r = Ctl({"ls"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> shownNames;
        for (const std::string& line : r.out) {
            EXPECT_EQ(line.find_first_of("\x1b\x07\x7f"), std::string::npos) << line;
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
            shownNames.push_back(line.substr(0, line.find('\t')));
        }
        std::vector<std::string> expected;
        for (const auto& [name, shown] : names) expected.push_back(shown);
        std::sort(expected.begin(), expected.end());
        std::sort(shownNames.begin(), shownNames.end());
        EXPECT_EQ(shownNames, expected);
        for (const auto& [name, shown] : names)
            std::filesystem::remove(server->root() + "/" + name);
    }
}

TEST_F(CtlFtpTest, LsFailures) {
    StartServer();
    WriteFileBytes(server->root() + "/Twin", "1");
    WriteFileBytes(server->root() + "/twin", "2");
    Configure(server->password());
    CtlRun r = Ctl({"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("stopped early"), std::string::npos) << r.err;

    Configure(server->password(), "/missing");
    r = Ctl({"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "enter folder /missing: missing (the program creates it)\n");
}

// A folder that is not there is no failure: the program creates it. check creates nothing,
// so the probe is skipped; one that exists but cannot be entered fails.
// A folder missing at any level is reported with the levels the program creates, and check
// creates none of them; a level that is there but cannot be entered (a file, a folder closed
// to the user) fails.
TEST_F(CtlFtpTest, CheckReportsAMissingFolderAndCreatesNothing) {
    struct Row {
        std::vector<std::string> serverArgs;
        std::vector<std::string> folders, files;  // made in the server's home first
        std::string remoteDir;
        int status;
        std::string line;  // the folder's line: whole on stdout, or the start on stderr
    };
    const std::vector<Row> rows = {
        {{}, {}, {}, "/fresh", 0, "enter folder /fresh: missing (the program creates it)"},
        {{},
         {"a"},
         {},
         "/a/b/c",
         0,
         "enter folder /a/b/c: missing /a/b, /a/b/c (the program creates them)"},
        {{}, {"a/b"}, {}, "/a/b/c", 0, "enter folder /a/b/c: missing (the program creates it)"},
        {{},
         {"a"},
         {},
         "a/b/c",
         0,
         "enter folder a/b/c: missing a/b, a/b/c (the program creates them)"},
        {{}, {}, {"fresh"}, "/fresh", 1, "enter folder /fresh: FAILED Server 127.0.0.1:"},
        {{}, {"a"}, {"a/b"}, "/a/b/c", 1, "enter folder /a/b/c: FAILED Server 127.0.0.1:"},
        {{"--closed-folder", "a"},
         {},
         {},
         "/a/b/c",
         1,
         "enter folder /a/b/c: FAILED Server 127.0.0.1:"},
    };
    const auto tree = [this] {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server->root())) {
            paths.push_back(entry.path().string() + (entry.is_directory() ? "/" : ""));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.remoteDir + " " + row.line);
        StartServer(row.serverArgs);
        for (const auto& folder : row.folders) {
            std::filesystem::create_directories(server->root() + "/" + folder);
        }
        for (const auto& file : row.files) WriteFileBytes(server->root() + "/" + file, "a file");
        Configure(server->password(), row.remoteDir);
        const std::vector<std::string> before = tree();
        const CtlRun r = Ctl({"check"});
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status == 0) {
            ASSERT_EQ(r.out.size(), 4u) << r.err;
            EXPECT_EQ(r.out[2], row.line);
            EXPECT_EQ(r.out[3], "upload: skipped (check creates no folder)");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out.size(), 2u);
            EXPECT_EQ(r.err.rfind(row.line, 0), 0u) << r.err;
        }
        EXPECT_EQ(tree(), before);
    }
}

// Sizes of 2 GiB and more print whole; the folder's own entries (MLSD "." and "..") are no
// entries of it.
TEST_F(CtlFtpTest, LsPrintsWholeSizesAndNoDotEntries) {
    for (const bool mlsd : {true, false}) {
        SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
        std::vector<std::string> args = {"--fake-size", "two.bin=2147483648",
                                         "--fake-size", "four.bin=4294967296",
                                         "--fake-size", "big.bin=1099511627776"};
        args.push_back(mlsd ? "--mlsd-dots" : "--no-mlsd");
        StartServer(args);
        for (const char* name : {"two.bin", "four.bin", "big.bin"}) {
            WriteFileBytes(server->root() + "/" + name, "x");
        }
        std::filesystem::create_directory(server->root() + "/sub");
        Configure(server->password());
        CtlRun r = Ctl({"ls"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::sort(r.out.begin(), r.out.end());
        ASSERT_EQ(r.out.size(), 4u);
        EXPECT_EQ(r.out[0].rfind("big.bin\t1099511627776\t", 0), 0u) << r.out[0];
        EXPECT_EQ(r.out[1].rfind("four.bin\t4294967296\t", 0), 0u) << r.out[1];
        EXPECT_EQ(r.out[2].rfind("sub\t", 0), 0u) << r.out[2];
        EXPECT_EQ(r.out[3].rfind("two.bin\t2147483648\t", 0), 0u) << r.out[3];
    }
}

}  // namespace
}  // namespace ftptest
