// ftpcourier-ctl end to end: the real binary on a private settings store and queue folder.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "support/ConfigHome.h"
#include "support/Files.h"
#include "support/RunProcess.h"
#include "support/Sql.h"
#include "support/TempDir.h"

namespace {

struct Row {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::optional<std::string> out;  // exact stdout; nullopt leaves it unchecked
    std::string errHas;
};

class CtlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(app);
        testsupport::WriteFileBytes(recording, "RIFF");
    }
    testsupport::ProcessResult Ctl(const std::vector<std::string>& args,
                                   const std::string& input = {}) {
        return testsupport::RunProcess(testsupport::CtlPath(), args, input);
    }
    // Runs the commands in order, each checked against its row.
    template <size_t N>
    void RunRows(const Row (&rows)[N]) {
        for (const Row& r : rows) {
            std::string command;
            for (const auto& a : r.args) command += "[" + a + "] ";
            SCOPED_TRACE(command);
            const auto result = Ctl(r.args, r.input);
            EXPECT_EQ(result.exitCode, r.exitCode) << result.err;
            if (r.out) {
                EXPECT_EQ(result.out, *r.out);
            }
            if (r.errHas.empty()) {
                EXPECT_EQ(result.err, "");
            } else {
                EXPECT_NE(result.err.find(r.errHas), std::string::npos) << result.err;
            }
        }
    }
    testsupport::TempDir dir;
    testsupport::ConfigHome home{dir / "config"};
    const std::string config = home.folder(), store = home.storeFile(), app = dir / "app";
    const std::string recording = dir / "call 1.wav";  // an existing file to name
    const std::string cfg = "Velto FTP Client";
    // The program's application folder as ftpcourier-ctl finds it: no queue beside the
    // binaries here, so the user's.
    const std::string ctlFolder = home.userAppFolder();

    // Runs python3's own JSON parser on JSON and prints EXPRESSION of the parsed value D
    // (a list of the lines' values when LINES: one document a line).
    std::string ParsedJson(const std::string& json, const std::string& expression,
                           bool lines = false) {
        const std::string script =
            "import json, sys\n"
            "text = sys.stdin.buffer.read().decode('utf-8')\n"
            "d = [json.loads(l) for l in text.splitlines()] if " +
            std::string(lines ? "True" : "False") +
            " else json.loads(text)\n"
            "print(" +
            expression + ")\n";
        const auto r = testsupport::RunProcess("/usr/bin/python3", {"-c", script}, json);
        EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << json;
        return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
    }
};

TEST_F(CtlTest, HelpVersionAndUsageErrors) {
    const Row rows[] = {
        {{}, "", 2, "", "usage: ftpcourier-ctl COMMAND"},
        {{"help"}, "", 0, std::nullopt, ""},
        {{"--version"}, "", 0, "ftpcourier-ctl 3.6\n", ""},
        {{"help", "queue"}, "", 0, std::nullopt, ""},
        {{"queue", "--help"}, "", 0, std::nullopt, ""},
        {{"help", "bogus"}, "", 2, "", "unknown command bogus"},
        {{"help", "ls", "x"}, "", 2, "", "usage: ftpcourier-ctl help [COMMAND]"},
        {{"bogus"}, "", 2, "", "unknown command bogus"},
        {{"log"}, "", 0, "", ""},  // nothing logged yet
        {{"log", "-n", "x"}, "", 2, "", "-n needs a whole number"},
        {{"log", "--tail"}, "", 2, "", "usage: ftpcourier-ctl log"},
        {{"get", "KESSA_FTP", "type"}, "", 2, "", "usage: ftpcourier-ctl get APP SECTION KEY"},
        {{"set", "KESSA_FTP", "type", "FTP_OK"}, "", 2, "", "usage: ftpcourier-ctl set"},
        {{"list", "a", "b", "c"}, "", 2, "", "usage: ftpcourier-ctl list"},
    };
    RunRows(rows);
}

TEST_F(CtlTest, GetSetListAndDelete) {
    const Row rows[] = {
        {{"get", "KESSA_FTP", "type", "FTP_OK"}, "", 0, "\n", ""},
        {{"get", "KESSA_FTP", "type", "FTP_OK", "False"}, "", 0, "False\n", ""},
        {{"list"}, "", 0, "", ""},
        {{"set", "KESSA_FTP", "type", "FTP_OK", "True"}, "", 0, "", ""},
        {{"get", "kessa_ftp", "TYPE", "ftp_ok", "False"}, "", 0, "True\n", ""},
        {{"set", "App", "Sec", "Key", "it's a\ttab \xe4\xb8\xad"}, "", 0, "", ""},
        {{"get", "App", "Sec", "Key"}, "", 0, "it's a\ttab \xe4\xb8\xad\n", ""},
        // list keeps one record a line: a TAB inside a value is escaped; get prints it as is.
        {{"list", "App"}, "", 0, "App\tSec\tKey\tit's a\\x09tab \xe4\xb8\xad\n", ""},
        {{"list", "App", "Other"}, "", 0, "", ""},
        {{"delete", "App", "Sec", "Key"}, "", 0, "", ""},
        {{"delete", "App", "Sec", "Key"}, "", 0, "", ""},
        {{"get", "App", "Sec", "Key", "gone"}, "", 0, "gone\n", ""},
    };
    RunRows(rows);
}

TEST_F(CtlTest, ConfigureChecksEachValueAndWritesTheKeys) {
    const Row rows[] = {
        {{"configure"}, "", 2, "", "nothing to configure"},
        {{"configure", "--port", "65536"},
         "",
         2,
         "",
         "--port needs a whole number from 1 to 65535"},
        {{"configure", "--port", "32768"}, "", 0, "", ""},
        {{"configure", "--port", "65535"}, "", 0, "", ""},
        {{"configure", "--port", "-1"}, "", 2, "", "--port"},
        {{"configure", "--server", "ftp example.com"}, "", 2, "", "\"Server\""},
        {{"configure", "--server", "ftp.example.com\r\n"}, "", 2, "", "\"Server\""},
        {{"configure", "--user", "rec\n"}, "", 2, "", "\"User\""},
        {{"configure", "--allow-empty-password"}, "", 2, "", "--password-stdin"},
        {{"configure", "--port", "0"}, "", 2, "", "--port"},
        {{"configure", "--port", "21x"}, "", 2, "", "--port"},
        {{"configure", "--auto", "y"}, "", 2, "", "--auto takes Y or N"},
        {{"configure", "--server"}, "", 2, "", "--server needs a value"},
        {{"configure", "--colour", "red"}, "", 2, "", "unknown option --colour"},
        {{"configure", "--server", "ftp.example.com", "--user", "rec", "--port=2121", "--path",
          "/in", "--auto", "Y"},
         "",
         0,
         "",
         ""},
        {{"configure", "--password-stdin"}, "pw\n", 0, "", ""},
        {{"list", cfg},
         "",
         0,
         "Velto FTP Client\tSettings\tAUTOFT\tY\n"
         "Velto FTP Client\tSettings\tPassword\t********\n"
         "Velto FTP Client\tSettings\tPatH\t/in\n"
         "Velto FTP Client\tSettings\tPots\t2121\n"
         "Velto FTP Client\tSettings\tServer\tftp.example.com\n"
         "Velto FTP Client\tSettings\tUser\trec\n",
         ""},
        {{"get", cfg, "Settings", "password"}, "", 0, "********\n", ""},
    };
    RunRows(rows);
}

TEST_F(CtlTest, UploadWritesTheRequestSlotAndStopTheFlag) {
    const Row rows[] = {
        {{"upload", dir / "missing.wav", "r.wav"}, "", 1, "", "no such file"},
        {{"upload", recording}, "", 2, "", "usage: ftpcourier-ctl upload [--replace] LOCAL REMOTE"},
        {{"upload", recording, ""}, "", 2, "", "must not be empty"},
        // The request is written all the same: the companion may start the program later.
        {{"upload", recording, "remote 1.wav"}, "", 0, "", "ftpcourier is not running"},
        {{"get", cfg, "Settings", "oldDataRom"}, "", 0, recording + "\n", ""},
        {{"get", cfg, "Settings", "nowDataRom"}, "", 0, "remote 1.wav\n", ""},
        {{"get", "KESSA_FTP", "type", "Timer5"}, "", 0, "True\n", ""},
        // A second request while the first still waits in the slot is refused, not
        // written over it; --replace replaces it.
        {{"upload", recording, "remote 2.wav"},
         "",
         1,
         "",
         "another file waits in the request slot"},
        {{"get", cfg, "Settings", "nowDataRom"}, "", 0, "remote 1.wav\n", ""},
        {{"upload", "--replace", recording, "remote 2.wav"},
         "",
         0,
         "",
         "ftpcourier is not running"},
        {{"get", cfg, "Settings", "nowDataRom"}, "", 0, "remote 2.wav\n", ""},
        {{"stop", "now"}, "", 2, "", "usage: ftpcourier-ctl stop"},
        // Nothing runs: stop says so and leaves the flag alone.
        {{"stop"}, "", 0, "", "ftpcourier is not running; nothing changed"},
        {{"get", "KESSA_FTP", "type", "FTP_OK", "unset"}, "", 0, "unset\n", ""},
    };
    RunRows(rows);
}

TEST_F(CtlTest, StatusAndItsWatch) {
    const Row rows[] = {
        // What an upload request and a stop order leave behind.
        {{"set", "KESSA_FTP", "type", "Timer5", "True"}, "", 0, "", ""},
        {{"set", "KESSA_FTP", "type", "FTP_OK", "False"}, "", 0, "", ""},
        {{"set", "KESSA_FTP", "type", "lCurrentBytes", "2550"}, "", 0, "", ""},
        {{"status", "--keys"},
         "",
         0,
         "Running: no\nFTP_OK: False\nTimer5: True\nFTP_OpenConnection: \nFileName: \n"
         "lCurrentBytes: 2550\nMEMO: \nKessa_sumLong: \nDate: \nAppFolder: " +
             home.userAppFolder() + "\nqueue: \ngivenUp: \ntransfer: \n",
         ""},
        {{"set", "KESSA_FTP", "type", "FileName", recording}, "", 0, "", ""},
        // One frame of the watch, as a pipe gets it.
        {{"status", "--watch", "--keys", "--count", "1"},
         "",
         0,
         "Running: no\nFTP_OK: False\nTimer5: True\nFTP_OpenConnection: \nFileName: " + recording +
             "\nlCurrentBytes: 2550\nMEMO: \nKessa_sumLong: \nDate: \nAppFolder: " +
             home.userAppFolder() + "\nqueue: \ngivenUp: \ntransfer: " + recording +
             " (2550 bytes sent)\n",
         ""},
        {{"status", "--watch", "--count", "0"}, "", 2, "", "--count needs a whole number"},
        {{"status", "--follow"}, "", 2, "", "usage: ftpcourier-ctl status"},
        {{"status", "--keys", "--json"}, "", 2, "", "do not go together"},
        // In words: nothing runs, so no connection, no uploads; the file last reported.
        {{"status"},
         "",
         0,
         "Running: no\nConnection: stopped\nUploads: stopped\nSending: " + recording +
             " (2550 bytes sent)\nQueue: no queue in the application folder\nGiven up: -\n"
             "Last error: none\nTLS: Auto, certificate must verify against the system's "
             "store\nApplication folder: " +
             ctlFolder + "\n",
         ""},
    };
    RunRows(rows);
}

TEST_F(CtlTest, QueueCommands) {
    const std::string missingQueue = app + "/FTPmdb.Data";
    const Row rows[] = {
        {{"queue"}, "", 2, "", "usage: ftpcourier-ctl queue"},
        {{"queue", "drop", app}, "", 2, "", "usage: ftpcourier-ctl queue"},
        {{"queue", "add", "/a"}, "", 2, "", "usage: ftpcourier-ctl queue"},
        {{"queue", "list", app, "more"}, "", 2, "", "usage: ftpcourier-ctl queue"},
        {{"queue", "add", "--no-check", app, "/a", "a"},
         "",
         1,
         "",
         "queue database not found: " + missingQueue},
        {{"queue", "list", app}, "", 1, "", "queue database not found: " + missingQueue},
        {{"queue", "init", app + "/nowhere"}, "", 1, "", "folder not found"},
        {{"queue", "init", app}, "", 0, "", ""},
        {{"queue", "init", app + "/"}, "", 0, "", ""},
        {{"queue", "list", app}, "", 0, "", ""},
        // No pair was given up yet: FtpFailed does not even exist.
        {{"queue", "failed", app}, "", 0, "", ""},
        {{"queue", "retry", app}, "", 0, "0\n", ""},
        {{"queue", "retry", app, "/rec/it's.wav"}, "", 0, "0\n", ""},
        {{"queue", "retry", app, "/a", "b"}, "", 2, "", "usage: ftpcourier-ctl queue"},
        {{"queue", "failed", app + "/nowhere"}, "", 1, "", "queue database not found"},
        // A path the program could not send is refused unless asked for.
        {{"queue", "add", app, "call 1.wav", "r.wav"}, "", 1, "", "must be an absolute path"},
        {{"queue", "add", app, "", "r.wav"}, "", 1, "", "must be an absolute path"},
        {{"queue", "add", app, "/rec/missing.wav", "r.wav"}, "", 1, "", "no such file"},
        {{"queue", "add", app, "--no-check", "/a", "a"}, "", 2, "", "usage: ftpcourier-ctl queue"},
        {{"queue", "list", app}, "", 0, "", ""},
        {{"queue", "add", app, recording, "r.wav"}, "", 0, "", ""},
        {{"queue", "add", "--no-check", app, "/rec/it's.wav", "\xe4\xb8\xad.wav"}, "", 0, "", ""},
        {{"queue", "add", "--no-check", app + "/", "/rec/2.wav", ""}, "", 0, "", ""},
        {{"queue", "list", app},
         "",
         0,
         recording + "\tr.wav\n/rec/it's.wav\t\xe4\xb8\xad.wav\n/rec/2.wav\t\n",
         ""},
    };
    RunRows(rows);
}

// Without DIR the queue commands work on the application folder of the program beside
// ftpcourier-ctl: here (a folder without FTPmdb.Data) the user's data folder, which only
// queue init without DIR makes.
TEST_F(CtlTest, QueueCommandsDefaultToTheApplicationFolder) {
    const std::string folder = home.userAppFolder();
    const std::string missingQueue = folder + "FTPmdb.Data";
    const Row rows[] = {
        {{"queue", "list"}, "", 1, "", "queue database not found: " + missingQueue},
        {{"queue", "add", recording, "r.wav"},
         "",
         1,
         "",
         "queue database not found: " + missingQueue},
        {{"status"}, "", 0, std::nullopt, ""},
        {{"queue", "init"}, "", 0, "", ""},
        {{"queue", "init"}, "", 0, "", ""},
        {{"queue", "list"}, "", 0, "", ""},
        {{"queue", "add", recording, "r.wav"}, "", 0, "", ""},
        {{"queue", "add", "--no-check", "/rec/2.wav", "2.wav"}, "", 0, "", ""},
        {{"queue", "list"}, "", 0, recording + "\tr.wav\n/rec/2.wav\t2.wav\n", ""},
        {{"queue", "list", folder}, "", 0, recording + "\tr.wav\n/rec/2.wav\t2.wav\n", ""},
        {{"queue", "failed"}, "", 0, "", ""},
        {{"queue", "retry"}, "", 0, "0\n", ""},
        // One word: a folder is DIR, anything else the LOCAL of a given-up pair.
        {{"queue", "retry", folder}, "", 0, "0\n", ""},
        {{"queue", "retry", "/rec/2.wav"}, "", 0, "0\n", ""},
    };
    RunRows(rows);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(missingQueue.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A DIR given is never made: a mistyped one is an error.
    EXPECT_EQ(Ctl({"queue", "init", dir / "typo"}).exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "typo"));
    const auto status = Ctl({"status", "--keys"});
    EXPECT_NE(status.out.find("\nAppFolder: " + folder + "\nqueue: 2\ngivenUp: 0\n"),
              std::string::npos)
        << status.out;
}

// The sessions a backlog may use: 1 to 8, refused otherwise with nothing written, also
// through set.
TEST_F(CtlTest, ConfigureSessions) {
    const Row rows[] = {
        {{"configure", "--sessions", "0"},
         "",
         2,
         "",
         "--sessions needs a whole number from 1 to 8"},
        {{"configure", "--sessions", "9"},
         "",
         2,
         "",
         "--sessions needs a whole number from 1 to 8"},
        {{"configure", "--sessions", ""}, "", 2, "", "--sessions needs a whole number"},
        {{"configure", "--sessions", "two"}, "", 2, "", "--sessions needs a whole number"},
        {{"configure", "--sessions"}, "", 2, "", "--sessions needs a value"},
        {{"configure", "--port", "2121", "--sessions", "-1"}, "", 2, "", "--sessions"},
        {{"list"}, "", 0, "", ""},  // a refused option writes nothing, not even the port
        {{"configure", "--sessions", "1"}, "", 0, "", ""},
        {{"get", "ftpcourier", "Transfer", "Sessions"}, "", 0, "1\n", ""},
        {{"configure", "--sessions= 8 "}, "", 0, "", ""},
        {{"list", "ftpcourier"}, "", 0, "ftpcourier\tTransfer\tSessions\t8\n", ""},
        {{"set", "FTPCOURIER", "transfer", "sessions", "3"}, "", 0, "", ""},
        {{"set", "ftpcourier", "Transfer", "Sessions", "12"},
         "",
         2,
         "",
         "set: setting \"Sessions\" (\"12\") is not a number from 1 to 8"},
        {{"get", "ftpcourier", "Transfer", "Sessions"}, "", 0, "3\n", ""},
        {{"set", "other", "Transfer", "Sessions", "many"}, "", 0, "", ""},
    };
    RunRows(rows);
}

TEST_F(CtlTest, ConfigureTls) {
    const std::string ca = dir / "ca.pem";
    testsupport::WriteFileBytes(ca, "-----BEGIN CERTIFICATE-----\n");
    const std::string pin(64, 'a');
    std::string colonPin;
    for (size_t i = 0; i < 64; i += 2) colonPin += (i ? ":" : "") + std::string("aB");
    std::string upperPin;
    for (size_t i = 0; i < 32; ++i) upperPin += "AB";
    const Row rows[] = {
        {{"configure", "--tls", "sometimes"},
         "",
         2,
         "",
         "--tls takes off, auto, require or implicit"},
        {{"configure", "--pin", "12:34"}, "", 2, "", "--pin needs a SHA-256 fingerprint"},
        {{"configure", "--pin", pin + "0"}, "", 2, "", "--pin needs a SHA-256 fingerprint"},
        {{"configure", "--pin", pin, "--unpin"}, "", 2, "", "exclude each other"},
        {{"configure", "--ca-file", dir / "missing.pem"}, "", 1, "", "no such file"},
        {{"list", "ftpcourier"}, "", 0, "", ""},  // a refused option writes nothing
        {{"configure", "--tls", "require", "--ca-file", ca, "--pin", colonPin}, "", 0, "", ""},
        {{"list", "ftpcourier"},
         "",
         0,
         "ftpcourier\tTLS\tCAFile\t" + ca +
             "\nftpcourier\tTLS\tMode\tRequire\n"
             "ftpcourier\tTLS\tPin\t" +
             upperPin + "\n",
         ""},
        {{"configure", "--tls", "Implicit", "--ca-file", "", "--unpin"}, "", 0, "", ""},
        {{"list", "ftpcourier"},
         "",
         0,
         "ftpcourier\tTLS\tCAFile\t\nftpcourier\tTLS\tMode\tImplicit\n",
         ""},
        {{"configure", "--tls=off"}, "", 0, "", ""},
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "Off\n", ""},
        {{"configure", "--tls", "auto"}, "", 0, "", ""},
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "Auto\n", ""},
        // A CA file or a pin means TLS from now on, unless --tls says otherwise.
        {{"configure", "--ca-file", ca}, "", 0, "", ""},
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "Require\n", ""},
        {{"configure", "--tls", "auto", "--pin", pin}, "", 0, "", ""},
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "Auto\n", ""},
        {{"configure", "--pin", pin}, "", 0, "", ""},
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "Require\n", ""},
        {{"configure", "--tls", "off", "--ca-file", ""}, "", 0, "", ""},
        {{"configure", "--ca-file", ""}, "", 0, "", ""},  // no CA file: the mode stays
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "Off\n", ""},
        // set takes the four names in any letter case, and refuses every other text.
        {{"set", "FTPCOURIER", "tls", "mode", "iMpLiCiT"}, "", 0, "", ""},
        {{"set", "ftpcourier", "TLS", "Mode", "Require "},
         "",
         2,
         "",
         "set: setting \"Mode\" (\"Require \") is not Off, Auto, Require or Implicit"},
        {{"set", "ftpcourier", "TLS", "Mode", "TLS"}, "", 2, "", "is not Off, Auto"},
        {{"get", "ftpcourier", "TLS", "Mode"}, "", 0, "iMpLiCiT\n", ""},
        {{"set", "other", "TLS", "Mode", "anything"}, "", 0, "", ""},
    };
    RunRows(rows);
}

TEST_F(CtlTest, ConfigureSftp) {
    const std::string key = dir / "id_ed25519";
    testsupport::WriteFileBytes(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    // A SHA-256 digest in base64 as OpenSSH prints it: 43 characters, the last one with its
    // two low bits clear.
    const std::string fp = "SHA256:" + std::string(42, 'Q') + "A";
    const Row rows[] = {
        {{"configure", "--protocol", "scp"}, "", 2, "", "--protocol takes ftp or sftp"},
        {{"configure", "--host-key-pin", "MD5:ab:cd"}, "", 2, "", "--host-key-pin needs"},
        {{"configure", "--host-key-pin", "SHA256:" + std::string(42, 'Q')}, "", 2, "", "43 base64"},
        {{"configure", "--host-key-pin", "SHA256:" + std::string(42, 'Q') + "B"},
         "",
         2,
         "",
         "--host-key-pin needs"},
        {{"configure", "--host-key-pin", fp, "--unpin"}, "", 2, "", "exclude each other"},
        {{"configure", "--identity-file", dir / "missing"}, "", 1, "", "no such file"},
        {{"list", "ftpcourier"}, "", 0, "", ""},  // a refused option writes nothing
        {{"configure", "--protocol", "SFTP", "--host-key-pin", "sha256:" + fp.substr(7) + "=",
          "--identity-file", key},
         "",
         0,
         "",
         ""},
        {{"list", "ftpcourier"},
         "",
         0,
         "ftpcourier\tSSH\tHostKeyPin\t" + fp + "\nftpcourier\tSSH\tIdentityFile\t" + key +
             "\nftpcourier\tTransfer\tProtocol\tSFTP\n",
         ""},
        {{"status"}, "", 0, std::nullopt, ""},
        // With SFTP, --unpin takes the host key's pin as well.
        {{"configure", "--unpin"}, "", 0, "", ""},
        {{"get", "ftpcourier", "SSH", "HostKeyPin", "none"}, "", 0, "none\n", ""},
        {{"configure", "--protocol", "ftp", "--host-key-pin", fp}, "", 0, "", ""},
        {{"configure", "--unpin"}, "", 0, "", ""},
        {{"get", "ftpcourier", "SSH", "HostKeyPin"}, "", 0, fp + "\n", ""},
        {{"get", "ftpcourier", "Transfer", "Protocol"}, "", 0, "FTP\n", ""},
    };
    RunRows(rows);
    ASSERT_EQ(Ctl({"configure", "--protocol", "sftp"}).exitCode, 0);
    const auto status = Ctl({"status"});
    EXPECT_NE(status.out.find("Protocol: SFTP, host key pinned (" + fp + ")"), std::string::npos)
        << status.out;
    EXPECT_EQ(ParsedJson(Ctl({"status", "--json"}).out, "d['protocol']"), "SFTP");
}

TEST_F(CtlTest, HelpNamesTheStoreTheLogAndTheExitCodes) {
    const auto help = Ctl({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* part :
         {"$XDG_CONFIG_HOME/ftpcourier/settings.db", "$XDG_STATE_HOME/ftpcourier/activity.log",
          "Exit status: 0", "2 for a usage error", "1 for any other failure", "log [--follow]",
          "status [--keys | --json] [--watch"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    const auto ls = Ctl({"help", "ls"});
    EXPECT_EQ(ls.exitCode, 0);
    EXPECT_NE(ls.out.find("NAME<TAB>SIZE in bytes<TAB>LAST-WRITE"), std::string::npos) << ls.out;
    EXPECT_EQ(Ctl({"ls", "--help"}).out, ls.out);
}

TEST_F(CtlTest, LogShowsTheLastLinesAcrossARotation) {
    const std::string log = home.activityLog();
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "2026-12-21 10:00:00 line " + std::to_string(i) + "\n";
    testsupport::WriteFileBytes(log, text);
    auto r = Ctl({"log", "-n", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2026-12-21 10:00:00 line 29\n2026-12-21 10:00:00 line 30\n");
    r = Ctl({"log"});
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
}

// Whatever wrote the log (an older version, another program), its lines reach the
// terminal without escape sequences.
TEST_F(CtlTest, LogShowsControlCharactersEscaped) {
    const std::string log = home.activityLog();
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    testsupport::WriteFileBytes(log,
                                "2026-12-21 10:00:00 530 \x1b]0;owned\x07\xc2\x9b\x9b\tend\r\n");
    const auto r = Ctl({"log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2026-12-21 10:00:00 530 \\x1b]0;owned\\x07\\xc2\\x9b\\x9b\tend\\x0d\n");
}

TEST_F(CtlTest, UploadHandsTheProgramAnAbsolutePath) {
    testsupport::WriteFileBytes(app + "/call.wav", "RIFF");
    const auto result = testsupport::RunProcess(
        testsupport::CtlPath(), {"upload", "call.wav", "c.wav"}, {}, std::chrono::seconds(30), app);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(testsupport::PeekSetting(store, "Velto FTP Client", "Settings", "oldDataRom"),
              app + "/call.wav");
    EXPECT_EQ(testsupport::PeekSetting(store, "KESSA_FTP", "type", "Timer5"), "True");
}

TEST_F(CtlTest, ReadingAMissingStoreCreatesNothing) {
    EXPECT_EQ(Ctl({"get", "KESSA_FTP", "type", "FTP_OK", "False"}).out, "False\n");
    EXPECT_EQ(Ctl({"status"}).exitCode, 0);
    EXPECT_EQ(Ctl({"list"}).exitCode, 0);
    EXPECT_EQ(Ctl({"delete", "a", "b", "c"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(CtlTest, PasswordComesFromStdinLessOneNewline) {
    struct PasswordRow {
        std::string input, stored;
        bool allowEmpty = false;
        int exitCode = 0;
    };
    const PasswordRow rows[] = {
        {"pw\n", "pw"},
        {"pw\r\n", "pw"},
        {"pw", "pw"},
        {"pw\n\n", "pw\n"},
        {" pw with spaces ", " pw with spaces "},
        // An empty password is refused and the stored one stays ...
        {"", " pw with spaces ", false, 2},
        {"\n", " pw with spaces ", false, 2},
        // ... unless it is asked for.
        {"\n", "", true},
        {"\xe5\xaf\x86\xe7\xa0\x81\n", "\xe5\xaf\x86\xe7\xa0\x81"},
    };
    for (const PasswordRow& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.input));
        std::vector<std::string> args = {"configure", "--password-stdin"};
        if (r.allowEmpty) args.push_back("--allow-empty-password");
        const auto result = Ctl(args, r.input);
        EXPECT_EQ(result.exitCode, r.exitCode) << result.err;
        if (r.exitCode == 2) {
            EXPECT_NE(result.err.find("empty"), std::string::npos) << result.err;
        }
        EXPECT_EQ(testsupport::PeekSetting(store, "Velto FTP Client", "Settings", "Password"),
                  r.stored);
    }
}

// At a terminal the password is asked for on stderr and read without echo.
TEST_F(CtlTest, PasswordAtATerminalIsPromptedForAndNotEchoed) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(testsupport::CtlPath(), testsupport::CtlPath(), "configure", "--password-stdin",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Everything the terminal shows, until the program has ended (EIO) or time is up.
    std::string shown;
    bool typed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
        if (!typed && shown.find("Password: ") != std::string::npos) {
            ASSERT_EQ(write(master, "typed-Secret9\n", 14), 14);
            typed = true;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(typed) << shown;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_EQ(shown.find("typed-Secret9"), std::string::npos) << shown;
    EXPECT_EQ(testsupport::PeekSetting(store, "Velto FTP Client", "Settings", "Password"),
              "typed-Secret9");
}

TEST_F(CtlTest, ThePasswordIsNeverPrinted) {
    const std::string secret = "S3cr3t-pw-XYZ";
    ASSERT_EQ(Ctl({"configure", "--server", "h", "--password-stdin"}, secret + "\n").exitCode, 0);
    ASSERT_EQ(testsupport::PeekSetting(store, "Velto FTP Client", "Settings", "Password"), secret);
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"list", "Velto FTP Client"},
        {"list", "velto ftp client", "settings"},
        {"get", "Velto FTP Client", "Settings", "Password"},
        {"get", "Velto FTP Client", "Settings", "PASSWORD"},
        {"status"},
        {"configure", "--password", secret},
        {"configure", "--password=" + secret},
        {"set", "Velto FTP Client", "Settings", "password", secret},
    };
    for (const auto& args : commands) {
        const auto result = Ctl(args);
        SCOPED_TRACE(args.front());
        EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
    // Refused on the command line: the stored password is unchanged.
    EXPECT_EQ(Ctl({"configure", "--password", "other"}).exitCode, 2);
    EXPECT_EQ(Ctl({"set", "Velto FTP Client", "Settings", "Password", "other"}).exitCode, 2);
    EXPECT_EQ(testsupport::PeekSetting(store, "Velto FTP Client", "Settings", "Password"), secret);
}

TEST_F(CtlTest, AStoreThatIsNotADatabaseFailsNamingTheFile) {
    std::filesystem::create_directories(config + "/ftpcourier");
    testsupport::WriteFileBytes(store, std::string(1024, 'z'));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"get", "a", "b", "c"}, {"set", "a", "b", "c", "d"}, {"list"}, {"status"}, {"stop"}}) {
        const auto result = Ctl(args);
        SCOPED_TRACE(args.front());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(store), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("not a database"), std::string::npos) << result.err;
    }
    EXPECT_EQ(testsupport::ReadFileBytes(store), std::string(1024, 'z'));
}

TEST_F(CtlTest, AQueueFileThatIsNotADatabaseIsLeftAlone) {
    testsupport::WriteFileBytes(app + "/FTPmdb.Data", "not sqlite at all, but long enough to look");
    for (const auto& verb : {"init", "list"}) {
        const auto result = Ctl({"queue", verb, app});
        EXPECT_EQ(result.exitCode, 1) << verb;
        EXPECT_NE(result.err.find(app + "/FTPmdb.Data"), std::string::npos) << result.err;
    }
    EXPECT_EQ(testsupport::ReadFileBytes(app + "/FTPmdb.Data"),
              "not sqlite at all, but long enough to look");
}

}  // namespace

namespace {

// --json on status, queue list, queue failed and log: valid JSON with the documented field
// names, whatever the texts hold (quotes, TABs, line ends, bytes that are no UTF-8).
TEST_F(CtlTest, JsonOutputsParseWithTheirFieldNames) {
    auto r = Ctl({"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(ParsedJson(r.out, "sorted(d.keys())"),
              "['appFolder', 'attempt', 'connection', 'file', 'givenUp', 'lastError', "
              "'lastErrorAt', 'nextAttemptAt', 'paused', 'pid', 'protocol', 'queue', 'running', "
              "'sentBytes', 'tls', 'tlsMode']");
    EXPECT_EQ(ParsedJson(r.out,
                         "d['running'], d['pid'], d['connection'], d['queue'], "
                         "d['protocol'], d['tlsMode'], d['appFolder']"),
              "False None stopped None FTP Auto " + ctlFolder);

    ASSERT_EQ(Ctl({"queue", "init", app}).exitCode, 0);
    EXPECT_EQ(ParsedJson(Ctl({"queue", "list", "--json", app}).out, "d"), "[]");
    const std::string odd = "/rec/\"quoted\"\ttab\\back \xe4\xb8\xad \xff.wav";
    ASSERT_EQ(Ctl({"queue", "add", "--no-check", app, odd, "r.wav"}).exitCode, 0);
    ASSERT_EQ(Ctl({"queue", "add", "--no-check", app, "/rec/2.wav", "2.wav"}).exitCode, 0);
    r = Ctl({"queue", "list", app, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ParsedJson(r.out, "[sorted(o.keys()) for o in d]"),
              "[['local', 'remote', 'request'], ['local', 'remote', 'request']]");
    // The byte that is no UTF-8 reads U+FFFD; everything else comes back as it was.
    EXPECT_EQ(ParsedJson(r.out,
                         "ascii(d[0]['local']), d[0]['remote'], d[0]['request'], "
                         "d[1]['local']"),
              "'/rec/\"quoted\"\\ttab\\\\back \\u4e2d \\ufffd.wav' r.wav False /rec/2.wav");

    testsupport::ExecSql(app + "/FTPmdb.Data",
                         "CREATE TABLE IF NOT EXISTS FtpFailed (oldData TEXT, nowData TEXT, "
                         "attempts INTEGER, lastError TEXT, failedAt TEXT);"
                         "INSERT INTO FtpFailed VALUES ('/rec/g.wav', 'g.wav', 3, "
                         "'Server 10.0.0.5:21 refused starting to send g.wav: 553 \"no\"', "
                         "'2026-12-21 10:00:00')");
    r = Ctl({"queue", "failed", "--json", app});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ParsedJson(r.out, "sorted(d[0].keys())"),
              "['attempts', 'error', 'failedAt', 'local', 'remote']");
    EXPECT_EQ(ParsedJson(r.out, "d[0]['attempts'] + 1, d[0]['failedAt'], d[0]['error']"),
              "4 2026-12-21 10:00:00 Server 10.0.0.5:21 refused starting to send g.wav: 553 "
              "\"no\"");

    const std::string log = home.activityLog();
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    testsupport::WriteFileBytes(log,
                                "2026-12-21 10:00:00 Connected to 10.0.0.5:21 as rec\n"
                                "2026-12-21 10:00:05 Sent \"a\\b\".wav\n"
                                "no stamp here\n");
    r = Ctl({"log", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ParsedJson(r.out, "[(o['time'], o['text']) for o in d]", true),
              "[('2026-12-21 10:00:00', 'Connected to 10.0.0.5:21 as rec'), "
              "('2026-12-21 10:00:05', 'Sent \"a\\\\b\".wav'), ('', 'no stamp here')]");
    EXPECT_EQ(Ctl({"queue", "init", "--json", app}).exitCode, 2);
}

// status in words takes the run's last failure, the next attempt and a pause from the
// activity log; a connection after a failed attempt ends the countdown.
TEST_F(CtlTest, StatusInWordsReadsTheActivityLog) {
    const std::string log = home.activityLog();
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    testsupport::WriteFileBytes(
        log,
        "2026-12-21 10:00:00 Connect attempt 6 failed (next attempt in 60 s): Cannot connect to "
        "10.0.0.5:21: connection refused\n"
        "2026-12-21 10:00:30 Uploads paused\n");
    // No program runs: what the log says of an old run is not shown as its state.
    auto r = Ctl({"status"});
    EXPECT_NE(r.out.find("\nConnection: stopped\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nUploads: stopped\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nLast error: none\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("attempt"), std::string::npos) << r.out;
}

// An unknown command or option is one line on stderr with a pointer to --help, status 2.
TEST_F(CtlTest, UnknownCommandsAndOptionsAreOneLine) {
    const std::vector<std::vector<std::string>> rows = {
        {"bogus"},
        {"help", "bogus"},
        {"status", "--bogus"},
        {"log", "--bogus"},
        {"configure", "--bogus"},
        {"queue", "list", "a", "b"},
        {"check", "--bogus"},
        {"stop", "now"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        const auto r = Ctl(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("--help)\n"), std::string::npos) << r.err;
    }
}

}  // namespace
