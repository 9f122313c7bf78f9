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
#include "ftp/OpenSession.h"
#include "store/FtpConfig.h"
#include "store/Keys.h"
#include "store/Text.h"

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
std::string LastReply(const ftp::Client& ftp) {
    return OneLine(ftp.LastServerReply().substr(0, 2047));
}

// Opens the session on the configured port with the configured TLS. A setting that cannot
// work (port, server or user name) fails with PROBLEM naming it, before any connection.
bool OpenConfigured(ftp::Client& ftp, const store::FtpConfig& config, std::string& problem) {
    const store::FtpAccount& account = config.account;
    const store::FtpAttemptSettings& attempt = config.attempt;
    uint16_t port = 0;
    try {
        port = store::CheckConnectSettings(account, attempt);
    } catch (const store::BadSetting& e) {
        problem = e.what();
        return false;
    }
    return ftp::OpenSession(ftp, {account.server, account.user, account.password, port,
                                  attempt.tlsMode, attempt.tlsCaFile, attempt.tlsPin});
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

// How the certificate was taken, or why not. LOGGEDIN: the login on it passed; LEARN: what
// the login taught is kept (check --trust, ls), so a certificate taken on first use is pinned.
std::string Acceptance(const ftp::TlsOutcome& tls, bool loggedIn, bool learn) {
    switch (tls.acceptance) {
        case ftp::TlsAcceptance::Verified:
            return "verified";
        case ftp::TlsAcceptance::Pinned:
            return "pinned";
        case ftp::TlsAcceptance::PinnedNow:
            if (!loggedIn) return "on first use, but not pinned: the login did not pass";
            if (learn) return "not verified; pinned now, as --trust asked";
            return "not verified, and not pinned (check changes nothing); compare the "
                   "fingerprint above with the server's own, then trust it with "
                   "ftpcourier-ctl configure --pin " +
                   ftp::ColonFingerprint(tls.fingerprint) + " or ftpcourier-ctl check --trust";
        case ftp::TlsAcceptance::Rejected:
        case ftp::TlsAcceptance::None:
            break;
    }
    return "no: " + ctl::EscapeControls(tls.failure, false);
}

// The TLS lines of check: the connection and the server's certificate, when a
// handshake got that far; a login without TLS is flagged.
void PrintTls(const ftp::TlsOutcome& tls, bool loggedIn, bool learn) {
    if (tls.fingerprint.empty()) {
        if (loggedIn && !tls.used) ctl::PrintLine(ftp::kPlainLoginWarning);
        return;
    }
    ctl::PrintLine("TLS: " + tls.version + ", " + tls.cipher);
    // The certificate's names are the server's text.
    ctl::PrintLine("certificate subject: " + ctl::EscapeControls(tls.subject, false));
    ctl::PrintLine("certificate issuer: " + ctl::EscapeControls(tls.issuer, false));
    ctl::PrintLine("certificate valid: " + tls.validFrom + " to " + tls.validUntil);
    ctl::PrintLine("certificate SHA-256: " + ftp::ColonFingerprint(tls.fingerprint));
    ctl::PrintLine("certificate accepted: " + Acceptance(tls, loggedIn, learn));
}

// What a login over TLS in Auto teaches, kept as the program keeps it: a certificate
// pinned on first use (only now that the login on that session passed) and Mode Require,
// so that a later connection that TLS is stripped from is refused. True when Mode changed.
bool KeepTrust(const ftp::Client& ftp, const store::FtpConfig& config) {
    const ftp::TlsOutcome& tls = ftp.TlsOutcome();
    if (!tls.used) return false;
    store::SettingsStore& store = ctl::ConfiguredStore();
    if (tls.acceptance == ftp::TlsAcceptance::PinnedNow) {
        store.WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, tls.fingerprint);
    }
    if (ftp::ParseTlsMode(config.attempt.tlsMode) != ftp::TlsMode::Auto) return false;
    store.WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, keys::kTlsModeRequire);
    return true;
}

// The levels of a folder that could not be entered, found from the top as the program
// creates them: those missing (from the first one not in the folder above, shown as
// configured), or the failure of one that is there but cannot be entered.
struct MissingLevels {
    std::vector<std::string> levels;
    std::string failure;
};

MissingLevels FindMissingLevels(ftp::Client& ftp, const std::string& folder) {
    MissingLevels missing;
    const std::vector<std::string> levels = ftp::Client::FolderLevels(folder);
    if (levels.empty()) {  // "/" itself was refused
        missing.failure = ftp.GetLastErrorMessage();
        return missing;
    }
    // A relative folder is below the login folder: each level is entered from there.
    std::string base;
    if (folder[0] != '/') {
        base = ftp.GetFTPDirectory();
        if (base.empty()) {
            missing.failure = ftp.GetLastErrorMessage();
            return missing;
        }
        if (base.back() != '/') base += '/';
    }
    for (const std::string& level : levels) {
        if (missing.levels.empty()) {
            const std::string path = base + level;
            if (ftp.SetFTPDirectory(path)) continue;
            const std::string error = ftp.GetLastErrorMessage();
            // Not in the folder above (just entered): missing, and so is each level below.
            if (ftp.GetFTPFileSize(path) != -1) {
                missing.failure = error;
                return missing;
            }
        }
        missing.levels.push_back(ctl::EscapeControls(level, false));
    }
    return missing;
}

// How far Connect got.
enum class Reached { Nothing, MissingFolder, Folder };

// Opens the configured session (passive, binary) and enters the configured folder, which
// it never creates. The password is passed to the login only. VERBOSE (check) prints every
// step and the TLS lines. LEARN (ls, check --trust) keeps what a login over TLS teaches, as
// the program does; without it (check) nothing changes a setting.
Reached Connect(ftp::Client& ftp, const store::FtpConfig& config, bool verbose, bool learn) {
    ftp.SetModePassive();
    ftp.SetTransferBinary();
    const std::string where = "connect to " + ctl::EscapeControls(config.account.server, false) +
                              " as " + ctl::EscapeControls(config.account.user, false);
    std::string problem;
    const bool connected = OpenConfigured(ftp, config, problem);
    if (verbose || !connected) {
        Step(where, connected,
             !problem.empty() ? problem
                              : OneLine(connected ? LastReply(ftp) : ftp.GetLastErrorMessage()));
    }
    const bool modeSet = connected && learn && KeepTrust(ftp, config);
    if (verbose) PrintTls(ftp.TlsOutcome(), connected, learn);
    if (verbose && modeSet) ctl::PrintLine("TLS: logged in over TLS; Mode set to Require");
    if (!connected) return Reached::Nothing;
    const std::string folder = config.attempt.remoteDir.empty() ? "/" : config.attempt.remoteDir;
    const std::string step = "enter folder " + ctl::EscapeControls(folder, false);
    if (ftp.SetFTPDirectory(folder)) {
        if (verbose) Step(step, true, OneLine(LastReply(ftp)));
        return Reached::Folder;
    }
    const MissingLevels missing = FindMissingLevels(ftp, folder);
    if (!missing.failure.empty()) {
        Step(step, false, OneLine(missing.failure));
        return Reached::Nothing;
    }
    if (missing.levels.empty()) {  // each level entered on its own: the last one is in
        if (verbose) Step(step, true, OneLine(LastReply(ftp)));
        return Reached::Folder;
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

// A listing date (days since 1899-12-30, local) as "YYYY-MM-dd HH:mm:ss".
std::string FormatListingDate(double date) {
    using namespace std::chrono;
    const auto totalSeconds = static_cast<long long>(std::llround(date * 86400.0));
    long long days = totalSeconds / 86400, seconds = totalSeconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const year_month_day ymd{sys_days{year{1899} / December / 30} + std::chrono::days{days}};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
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
    ftp::Client ftp;
    const Reached reached = Connect(ftp, config, true, trust);
    // A missing folder is no failure, but the probe has nowhere to go (check creates
    // nothing).
    bool ok = reached != Reached::Nothing;
    if (reached == Reached::MissingFolder) {
        ctl::PrintLine("upload: skipped (check creates no folder)");
    }
    if (reached == Reached::Folder) {
        ProbeFile probe;
        const std::string remote = "ftpcourier-check-" + std::to_string(getpid()) + ".txt";
        const bool uploaded = !probe.path.empty() && ftp.FTPUploadFile(probe.path, remote);
        ok = Step("upload " + remote, uploaded,
                  probe.path.empty()
                      ? "cannot create a local probe file"
                      : OneLine(uploaded ? LastReply(ftp) : ftp.GetLastErrorMessage()));
        if (!uploaded && !probe.path.empty()) {
            // A refusal after the data (disk full, quota) may still have left a part of the
            // probe on the server: remove it without a line of its own.
            ftp.DeleteFTPFile(remote);
        }
        if (uploaded) {
            const int64_t size = ftp.GetFTPFileSize(remote);
            const auto expected = static_cast<int64_t>(std::string(kProbeText).size());
            ok = Step("size of " + remote, size == expected,
                      std::to_string(size) + " bytes" +
                          (size == expected ? ""
                                            : ", expected " + std::to_string(expected) + " " +
                                                  OneLine(ftp.GetLastErrorMessage()))) &&
                 ok;
            const bool deleted = ftp.DeleteFTPFile(remote);
            ok = Step("delete " + remote, deleted,
                      OneLine(deleted ? LastReply(ftp) : ftp.GetLastErrorMessage())) &&
                 ok;
        }
    }
    ftp.CloseConnection();
    return ok ? 0 : 1;
}

int RunLsCommand(const std::vector<std::string>& args) {
    ctl::ExpectArgs(args, 0, 1, "ls [PATTERN]");
    const store::FtpConfig config = store::ReadFtpConfig(ctl::ConfiguredStore());
    if (config.account.server.empty()) {
        std::fputs("ls: no server is configured (\"Server\" is empty)\n", stderr);
        return 1;
    }
    ftp::Client ftp;
    if (Connect(ftp, config, false, true) != Reached::Folder) {
        ftp.CloseConnection();
        return 1;
    }
    const auto listing = ftp.GetDirectoryListing(args.empty() ? std::string() : args[0]);
    const std::string error = ftp.GetLastErrorMessage();
    ftp.CloseConnection();
    const auto entries = listing ? listing : ftp.Directory();
    for (const ftp::DirItem& item : *entries) {
        // MLSD names the folder itself and its parent; they are no entries of it.
        if (item.Filename == "." || item.Filename == "..") continue;
        // The name is the server's text: no password, no escape sequence, no TAB that would
        // split the line.
        const std::string name =
            ctl::EscapeControls(ftp::HidePassword(item.Filename, config.account.password), true);
        ctl::PrintLine(name + "\t" + std::to_string(item.Size) + "\t" +
                       FormatListingDate(item.LastWriteTime) + "\t" + (item.Directory ? "d" : "-"));
    }
    if (listing || (error.empty() && entries->Count() == 0)) return 0;
    if (!error.empty()) {
        std::fprintf(stderr, "ls: %s\n", OneLine(error).c_str());
    } else {
        std::fputs("ls: the listing stopped early (two names equal but for letter case?)\n",
                   stderr);
    }
    return 1;
}
