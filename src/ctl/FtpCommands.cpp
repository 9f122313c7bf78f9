#include "FtpCommands.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CtlCommon.h"
#include "ftp/Client.h"
#include "ftp/HidePassword.h"
#include "store/FtpConfig.h"
#include "store/Keys.h"
#include "store/Text.h"
#include "transfer/Session.h"

namespace {

constexpr const char* kProbeText = "ftpcourier connection check\n";

// A server's text for one output line: line breaks of multi-line replies become spaces,
// and other control characters are escaped (the terminal must not take them for its own).
std::string OneLine(std::string text) {
    for (auto& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return ctl::EscapeControls(store::TrimSpaces(text), false);
}

// The server's last reply, on one line (at most 2047 bytes of it).
std::string LastReply(const transfer::Session& ftp) {
    return OneLine(ftp.LastServerReply().substr(0, 2047));
}

// Opens the session on the configured port with the configured TLS or host key. A setting
// that cannot work (port, server or user name) fails with PROBLEM naming it, before any
// connection. TRUSTNEWKEY: a host key not pinned yet is taken (and reported for pinning).
bool OpenConfigured(transfer::Session& ftp, const store::FtpConfig& config, bool trustNewKey,
                    std::string& problem) {
    const store::FtpAccount& account = config.account;
    const store::FtpAttemptSettings& attempt = config.attempt;
    uint16_t port = 0;
    try {
        port = store::CheckConnectSettings(account, attempt);
    } catch (const store::BadSetting& e) {
        problem = e.what();
        return false;
    }
    transfer::SessionConfig session = transfer::ConfigOf(account, attempt, port);
    session.trustNewKey = trustNewKey;
    return ftp.OpenConnection(session);
}

// Prints "STEP: OK reply" on stdout or "STEP: FAILED error" on stderr; returns OK.
bool Step(const std::string& step, bool ok, const std::string& detail) {
    const std::string line =
        step + ": " + (ok ? "OK" : "FAILED") + (detail.empty() ? "" : " " + detail);
    if (ok) {
        ctl::PrintLine(line);
    } else {
        std::fflush(stdout);  // the steps stay in order on a terminal
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return ok;
}

// What a login teaches, kept as the program keeps it: a certificate or host key pinned on
// first use (only now that the login on that session passed) and TLS Mode Require, so that
// a later connection that TLS is stripped from is refused. Returns what it kept.
std::vector<transfer::TrustChange> KeepTrust(const transfer::Session& ftp) {
    std::vector<transfer::TrustChange> changes = ftp.Learnt();
    for (const transfer::TrustChange& change : changes)
        transfer::KeepTrust(ctl::ConfiguredStore(), change);
    return changes;
}

// The levels of a folder that could not be entered, found from the top as the program
// creates them: those missing (from the first one not in the folder above, shown as
// configured), or the failure of one that is there but cannot be entered.
struct MissingLevels {
    std::vector<std::string> levels;
    std::string failure;
};

// FOLDER could not be entered, for the reason ERROR. Nothing is entered until the levels
// that are there are known: a relative level is looked up from the login folder.
MissingLevels FindMissingLevels(transfer::Session& ftp, const std::string& folder,
                                const std::string& error) {
    MissingLevels missing;
    const std::vector<std::string> levels = ftp::Client::FolderLevels(folder);
    size_t first = 0;  // the first level that is not there
    while (first < levels.size() && !ftp.FolderMissing(levels[first])) ++first;
    if (first == levels.size()) {  // every level is there: the folder cannot be entered
        missing.failure = error;
        return missing;
    }
    // The program creates the missing levels inside the last one that is there.
    if (first > 0 && !ftp.SetFolder(levels[first - 1])) {
        missing.failure = ftp.GetLastErrorMessage();
        return missing;
    }
    for (size_t i = first; i < levels.size(); ++i)
        missing.levels.push_back(ctl::EscapeControls(levels[i], false));
    return missing;
}

// How far Connect got.
enum class Reached { Nothing, MissingFolder, Folder };

// Opens the configured session (passive, binary) and enters the configured folder, which
// it never creates. The password is passed to the login only. VERBOSE (check) prints every
// step and the TLS lines. LEARN (ls, check --trust) keeps what a login over TLS teaches, as
// the program does; without it (check) nothing changes a setting.
Reached Connect(transfer::Session& ftp, const store::FtpConfig& config, bool verbose, bool learn) {
    const std::string where = "connect to " + ctl::EscapeControls(config.account.server, false) +
                              " as " + ctl::EscapeControls(config.account.user, false);
    std::string problem;
    const bool connected = OpenConfigured(ftp, config, learn, problem);
    if (verbose || !connected) {
        Step(where, connected,
             !problem.empty() ? problem
                              : OneLine(connected ? LastReply(ftp) : ftp.GetLastErrorMessage()));
    }
    const std::vector<transfer::TrustChange> kept =
        connected && learn ? KeepTrust(ftp) : std::vector<transfer::TrustChange>();
    if (verbose) {
        for (const std::string& line : ftp.TrustLines(connected, learn)) ctl::PrintLine(line);
        // A pin is named in the lines above already.
        for (const transfer::TrustChange& change : kept) {
            if (change.key == std::string_view(keys::kTlsMode))
                ctl::PrintLine("TLS: logged in over TLS; Mode set to Require");
        }
    }
    if (!connected) return Reached::Nothing;
    const std::string& folder = config.attempt.remoteDir;
    const std::string step =
        "enter folder " +
        ctl::EscapeControls(
            transfer::FolderText(store::ParseProtocol(config.attempt.protocol), folder), false);
    if (ftp.SetFolder(folder)) {
        if (verbose) Step(step, true, OneLine(LastReply(ftp)));
        return Reached::Folder;
    }
    const MissingLevels missing = FindMissingLevels(ftp, folder, ftp.GetLastErrorMessage());
    if (!missing.failure.empty()) {
        Step(step, false, OneLine(missing.failure));
        return Reached::Nothing;
    }
    std::string line = step + ": missing";
    if (missing.levels.size() > 1 || missing.levels[0] != ctl::EscapeControls(folder, false)) {
        line += " " + missing.levels[0];
        for (size_t i = 1; i < missing.levels.size(); ++i) line += ", " + missing.levels[i];
    }
    line += missing.levels.size() > 1 ? " (the program creates them)" : " (the program creates it)";
    if (verbose) {
        ctl::PrintLine(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return Reached::MissingFolder;
}

// A small local file to upload; removed by the destructor.
struct ProbeFile {
    std::string path;
    ProbeFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ftpcourier-probe-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) return;
        const std::string text = kProbeText;
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (written) path = pattern;
    }
    ~ProbeFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

}  // namespace

int RunCheckCommand(const std::vector<std::string>& words) {
    std::vector<std::string> args = words;
    const bool trust = ctl::TakeFlag(args, "--trust");
    ctl::ExpectArgs(args, 0, 0, "check [--trust]");
    const store::FtpConfig config = store::ReadFtpConfig(ctl::ConfiguredStore());
    if (config.account.server.empty()) {
        std::fputs("check: no server is configured (\"Server\" is empty)\n", stderr);
        return 1;
    }
    const auto ftp = transfer::MakeSession(store::ParseProtocol(config.attempt.protocol));
    const Reached reached = Connect(*ftp, config, true, trust);
    // A missing folder is no failure, but the probe has nowhere to go (check creates
    // nothing).
    bool ok = reached != Reached::Nothing;
    if (reached == Reached::MissingFolder) {
        ctl::PrintLine("upload: skipped (check creates no folder)");
    }
    if (reached == Reached::Folder) {
        ProbeFile probe;
        const std::string remote = "ftpcourier-check-" + std::to_string(getpid()) + ".txt";
        const bool uploaded = !probe.path.empty() && ftp->UploadFile(probe.path, remote);
        ok = Step("upload " + remote, uploaded,
                  probe.path.empty()
                      ? "cannot create a local probe file"
                      : OneLine(uploaded ? LastReply(*ftp) : ftp->GetLastErrorMessage()));
        if (!uploaded && !probe.path.empty()) {
            // A refusal after the data (disk full, quota) may still have left a part of the
            // probe on the server: remove it without a line of its own.
            ftp->DeleteFile(remote);
        }
        if (uploaded) {
            const int64_t size = ftp->FileSize(remote);
            const auto expected = static_cast<int64_t>(std::string(kProbeText).size());
            ok = Step("size of " + remote, size == expected,
                      std::to_string(size) + " bytes" +
                          (size == expected ? ""
                                            : ", expected " + std::to_string(expected) + " " +
                                                  OneLine(ftp->GetLastErrorMessage()))) &&
                 ok;
            const bool deleted = ftp->DeleteFile(remote);
            ok = Step("delete " + remote, deleted,
                      OneLine(deleted ? LastReply(*ftp) : ftp->GetLastErrorMessage())) &&
                 ok;
        }
    }
    ftp->CloseConnection();
    return ok ? 0 : 1;
}

int RunLsCommand(const std::vector<std::string>& args) {
    ctl::ExpectArgs(args, 0, 1, "ls [PATTERN]");
    const store::FtpConfig config = store::ReadFtpConfig(ctl::ConfiguredStore());
    if (config.account.server.empty()) {
        std::fputs("ls: no server is configured (\"Server\" is empty)\n", stderr);
        return 1;
    }
    const auto ftp = transfer::MakeSession(store::ParseProtocol(config.attempt.protocol));
    if (Connect(*ftp, config, false, true) != Reached::Folder) {
        ftp->CloseConnection();
        return 1;
    }
    std::vector<transfer::Entry> entries;
    const bool listed = ftp->List(args.empty() ? std::string() : args[0], entries);
    const std::string error = ftp->GetLastErrorMessage();
    ftp->CloseConnection();
    for (const transfer::Entry& item : entries) {
        // The name is the server's text: no password, no escape sequence, no TAB that would
        // split the line.
        const std::string name =
            ctl::EscapeControls(ftp::HidePassword(item.name, config.account.password), true);
        ctl::PrintLine(name + "\t" + std::to_string(item.size) + "\t" + item.lastWrite + "\t" +
                       (item.folder ? "d" : "-"));
    }
    if (listed) return 0;
    if (!error.empty()) {
        std::fprintf(stderr, "ls: %s\n", OneLine(error).c_str());
    } else {
        std::fputs("ls: the listing stopped early (two names equal but for letter case?)\n",
                   stderr);
    }
    return 1;
}
