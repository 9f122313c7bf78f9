#include "ctl/SettingsCommands.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ftp/TlsSettings.h"
#include "store/Files.h"
#include "store/FtpConfig.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/Text.h"

namespace ctl {
namespace {

// The program's state keys, in the order status prints them.
constexpr const char* kStateKeys[] = {
    keys::kRunning,      keys::kUploadRequest, keys::kConnectionState, keys::kFileName,
    keys::kCurrentBytes, keys::kMemo,          keys::kTotal,           keys::kDate,
};

constexpr const char* kConfigureSynopsis =
    "configure [--server HOST] [--user NAME] [--password-stdin [--allow-empty-password]] "
    "[--port N] [--path DIR] [--auto Y|N] [--tls off|auto|require|implicit] [--ca-file PATH] "
    "[--pin HEX] [--unpin]";

// Echo off on the terminal FD for as long as the object lives.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter still ends the line visibly
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line typed at the terminal on stdin, after a prompt on stderr, without echo.
std::string ReadPasswordFromTerminal() {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    const EchoOff quiet(STDIN_FILENO);
    std::string text;
    for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) text += static_cast<char>(c);
    if (std::ferror(stdin)) throw std::runtime_error("cannot read the password from stdin");
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// All of stdin, less one trailing newline (LF or CRLF), as a shell's echo or a here-string
// adds one; at a terminal, one line read without echo.
std::string ReadPasswordFromStdin() {
    if (isatty(STDIN_FILENO)) return ReadPasswordFromTerminal();
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    if (std::ferror(stdin)) throw std::runtime_error("cannot read the password from stdin");
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

// A port the program uses as given: decimal, 1 to 65535 (the rule of ParsePort, without
// its default for an empty text).
bool IsPort(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    try {
        ParsePort(s);
        return true;
    } catch (const BadSetting&) {
        return false;
    }
}

// The settings that configure was asked to write, in the order they are written.
struct ConfigureOptions {
    std::optional<std::string> server, user, port, path, autoConnect;
    std::optional<std::string> tlsMode, caFile, pin;
    bool passwordFromStdin = false;
    bool unpin = false;
    bool allowEmptyPassword = false;
};

// The stored text of a --tls value, or nullopt for a word that names no mode.
std::optional<std::string> TlsModeText(const std::string& word) {
    for (ftp::TlsMode mode :
         {ftp::TlsMode::Off, ftp::TlsMode::Auto, ftp::TlsMode::Require, ftp::TlsMode::Implicit}) {
        std::string name = ftp::TlsModeName(mode);
        if (AsciiLower(name) == AsciiLower(word)) return name;
    }
    return std::nullopt;
}

ConfigureOptions ParseConfigure(const Args& args) {
    ConfigureOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--password-stdin" && !inlineValue) {
            options.passwordFromStdin = true;
            continue;
        }
        if (name == "--unpin" && !inlineValue) {
            options.unpin = true;
            continue;
        }
        if (name == "--allow-empty-password" && !inlineValue) {
            options.allowEmptyPassword = true;
            continue;
        }
        if (name == "--password") {
            // Never echo the value: it may be the real password.
            throw UsageError(
                "configure: the password is read from stdin only; use --password-stdin");
        }
        std::optional<std::string>* target = name == "--server"    ? &options.server
                                             : name == "--user"    ? &options.user
                                             : name == "--port"    ? &options.port
                                             : name == "--path"    ? &options.path
                                             : name == "--auto"    ? &options.autoConnect
                                             : name == "--tls"     ? &options.tlsMode
                                             : name == "--ca-file" ? &options.caFile
                                             : name == "--pin"     ? &options.pin
                                                                   : nullptr;
        if (target == nullptr) {
            throw UsageError("configure: unknown option " + name + "\nusage: ftpcourier-ctl " +
                             kConfigureSynopsis);
        }
        if (!inlineValue && i + 1 >= args.size()) {
            throw UsageError("configure: " + name + " needs a value");
        }
        *target = inlineValue ? *inlineValue : args[++i];
    }
    if (options.port && !IsPort(*options.port)) {
        throw UsageError("configure: --port needs a whole number from 1 to 65535");
    }
    // The program would refuse them at every attempt; say so now, where they are typed.
    try {
        if (options.server) CheckServerName(*options.server);
        if (options.user) CheckUserName(*options.user);
    } catch (const BadSetting& e) {
        throw UsageError(std::string("configure: ") + e.what());
    }
    if (options.allowEmptyPassword && !options.passwordFromStdin) {
        throw UsageError("configure: --allow-empty-password goes with --password-stdin");
    }
    if (options.autoConnect && *options.autoConnect != "Y" && *options.autoConnect != "N") {
        throw UsageError("configure: --auto takes Y or N");
    }
    if (options.tlsMode) {
        const auto mode = TlsModeText(*options.tlsMode);
        if (!mode) throw UsageError("configure: --tls takes off, auto, require or implicit");
        options.tlsMode = *mode;
    }
    if (options.pin) {
        if (options.unpin) throw UsageError("configure: --pin and --unpin exclude each other");
        const std::string pin = ftp::NormalizeFingerprint(*options.pin);
        if (pin.empty()) {
            throw UsageError(
                "configure: --pin needs a SHA-256 fingerprint: 64 hex digits, colons allowed");
        }
        options.pin = pin;
    }
    if (options.caFile && !options.caFile->empty()) {
        // The program runs in another folder: keep an absolute path.
        options.caFile = std::filesystem::absolute(*options.caFile).string();
        if (!IsRegularFile(*options.caFile)) {
            throw std::runtime_error("configure: no such file: " + *options.caFile);
        }
    }
    if (!options.server && !options.user && !options.port && !options.path &&
        !options.autoConnect && !options.passwordFromStdin && !options.tlsMode && !options.caFile &&
        !options.pin && !options.unpin) {
        throw UsageError(std::string("configure: nothing to configure\nusage: ftpcourier-ctl ") +
                         kConfigureSynopsis);
    }
    return options;
}

void WriteConfig(const char* key, std::string_view value) {
    ConfiguredStore().WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
}

void WriteFlag(const char* key, std::string_view value) {
    ConfiguredStore().WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}

// True when PAIR is journaled as taken in the queue beside this program: the slot may then
// be written over without losing it.
bool TakenByTheProgram(const QueueRow& pair) {
    const std::string queueFile = QueueFileIn(DefaultAppFolder());
    if (!IsRegularFile(queueFile)) return false;
    QueueDb queue(queueFile);
    for (const QueueRow& taken : queue.requests()) {
        if (taken == pair) return true;
    }
    return false;
}

// The request stays written (the companion may start the program later), but the operator
// should know that nothing acts on it now.
void WarnWhenNotRunning(const char* command) {
    if (RunningProgram() == 0) {
        std::fprintf(stderr,
                     "ftpcourier-ctl: %s: warning: ftpcourier is not running; the request is "
                     "kept for its next start\n",
                     command);
    }
}

}  // namespace

int RunGetCommand(const Args& args) {
    ExpectArgs(args, 3, 4, "get APP SECTION KEY [DEFAULT]");
    const std::string defaultValue = args.size() == 4 ? args[3] : std::string();
    std::string value = ConfiguredStore().ReadSetting(args[0], args[1], args[2], defaultValue);
    if (IsPasswordKey(args[2]) && !value.empty()) value = kMaskedPassword;
    PrintLine(value);
    return 0;
}

int RunSetCommand(const Args& args) {
    ExpectArgs(args, 4, 4, "set APP SECTION KEY VALUE");
    if (IsPasswordKey(args[2])) {
        throw UsageError(
            "set: a password is not taken on the command line; use "
            "ftpcourier-ctl configure --password-stdin");
    }
    ConfiguredStore().WriteSetting(args[0], args[1], args[2], args[3]);
    return 0;
}

int RunDeleteCommand(const Args& args) {
    ExpectArgs(args, 3, 3, "delete APP SECTION KEY");
    ConfiguredStore().DeleteSetting(args[0], args[1], args[2]);
    return 0;
}

int RunListCommand(const Args& args) {
    ExpectArgs(args, 0, 2, "list [APP [SECTION]]");
    const std::string application = !args.empty() ? args[0] : std::string();
    const std::string section = args.size() > 1 ? args[1] : std::string();
    // Fields escaped, so that a TAB or a line end inside one cannot split a record and no
    // escape sequence reaches the terminal; get prints a value exactly.
    const auto field = [](std::string_view text) { return EscapeControls(text, true); };
    for (const SettingsEntry& e : ConfiguredStore().List(application, section)) {
        const std::string_view value = IsPasswordKey(e.key) ? kMaskedPassword : e.value;
        PrintLine(field(e.application) + "\t" + field(e.section) + "\t" + field(e.key) + "\t" +
                  field(value));
    }
    return 0;
}

int RunConfigureCommand(const Args& args) {
    const ConfigureOptions options = ParseConfigure(args);
    // Read the password before writing anything, so a failed read changes nothing.
    const std::optional<std::string> password =
        options.passwordFromStdin ? std::optional(ReadPasswordFromStdin()) : std::nullopt;
    if (password && password->empty() && !options.allowEmptyPassword) {
        throw UsageError(
            "configure: the password read from stdin is empty; nothing was written (use "
            "--allow-empty-password for a server that takes an empty one)");
    }
    if (options.server) WriteConfig(keys::kServer, *options.server);
    if (options.user) WriteConfig(keys::kUser, *options.user);
    if (password) WriteConfig(keys::kPassword, *password);
    if (options.port) WriteConfig(keys::kPort, *options.port);
    if (options.path) WriteConfig(keys::kRemoteDir, *options.path);
    if (options.autoConnect) WriteConfig(keys::kAutoConnect, *options.autoConnect);
    const auto writeTls = [](const char* key, std::string_view value) {
        ConfiguredStore().WriteSetting(keys::kTlsApp, keys::kTlsSection, key, value);
    };
    if (options.tlsMode) writeTls(keys::kTlsMode, *options.tlsMode);
    if (options.caFile) writeTls(keys::kTlsCaFile, *options.caFile);
    if (options.pin) writeTls(keys::kTlsPin, *options.pin);
    if (options.unpin)
        ConfiguredStore().DeleteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin);
    return 0;
}

int RunUploadCommand(const Args& args) {
    Args rest = args;
    const bool replace = !rest.empty() && rest[0] == "--replace";
    if (replace) rest.erase(rest.begin());
    ExpectArgs(rest, 2, 2, "upload [--replace] LOCAL REMOTE");
    if (rest[0].empty() || rest[1].empty()) {
        throw UsageError("upload: LOCAL and REMOTE must not be empty");
    }
    // The program runs in another folder: hand it an absolute path.
    const std::string local = std::filesystem::absolute(rest[0]).string();
    if (!IsRegularFile(local)) {
        throw std::runtime_error("upload: no such file: " + local);
    }
    const SettingName slotLocal{keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal};
    const SettingName slotRemote{keys::kConfigApp, keys::kConfigSection, keys::kNamedRemoteRead};
    const SettingName slotRemoteWritten{keys::kConfigApp, keys::kConfigSection,
                                        keys::kNamedRemoteWrite};
    const SettingName request{keys::kFlagsApp, keys::kFlagsSection, keys::kUploadRequest};
    SettingsStore& store = ConfiguredStore();
    // The pair and the request flag in one transaction, so that the program never reads
    // half of it; and only over a pair the program has taken already (journaled in the
    // queue beside this program), unless told to replace what waits there.
    const SettingName slot[] = {slotLocal, slotRemote};
    const SettingValue writes[] = {
        {slotLocal, local}, {slotRemoteWritten, rest[1]}, {request, keys::kTrue}};
    for (int attempt = 0;; ++attempt) {
        const std::vector<std::string> seen = store.ReadSettings(slot);
        if (!replace && !TrimSpaces(seen[0]).empty() && !TakenByTheProgram({seen[0], seen[1]})) {
            throw std::runtime_error("upload: another file waits in the request slot (" + seen[0] +
                                     " as " + seen[1] +
                                     "); try again once ftpcourier has taken it, or use --replace");
        }
        const SettingValue expected[] = {{slotLocal, seen[0]}, {slotRemote, seen[1]}};
        if (store.WriteSettingsIf(replace ? std::span<const SettingValue>() : expected, writes)) {
            break;
        }
        // The program emptied the slot, or the companion named a file, in between.
        if (attempt == 2) throw std::runtime_error("upload: the request slot keeps changing");
    }
    WarnWhenNotRunning("upload");
    return 0;
}

int RunStopCommand(const Args& args) {
    ExpectArgs(args, 0, 0, "stop");
    WriteFlag(keys::kRunning, keys::kFalse);
    WarnWhenNotRunning("stop");
    return 0;
}

namespace {

constexpr const char* kStatusSynopsis = "status [--watch [--count N]]";

// One frame of status: the state keys, then the queue beside the program and the transfer
// under way.
void PrintStatus() {
    SettingsStore& store = ConfiguredStore();
    const int pid = RunningProgram();
    PrintLine(pid == 0  ? std::string("Running: no")
              : pid < 0 ? std::string("Running: yes")
                        : "Running: yes (pid " + std::to_string(pid) + ")");
    for (const char* key : kStateKeys) {
        PrintLine(std::string(key) + ": " +
                  store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, ""));
    }
    // The folder the program published at its start (the default one before it ran),
    // and the counts of the queue there.
    std::string appFolder =
        store.ReadSetting(keys::kOwnApp, keys::kPathsSection, keys::kAppFolder, "");
    if (appFolder.empty()) appFolder = DefaultAppFolder();
    PrintLine(std::string(keys::kAppFolder) + ": " + appFolder);
    const std::string queueFile = QueueFileIn(appFolder);
    std::string length, givenUp;
    if (IsRegularFile(queueFile)) {
        QueueDb queue(queueFile);
        length = std::to_string(queue.length());
        givenUp = std::to_string(queue.givenUpCount());
    }
    PrintLine("queue: " + length);
    PrintLine("givenUp: " + givenUp);
    const std::string file =
        store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kFileName, "");
    const std::string bytes =
        store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes, "");
    PrintLine("transfer: " + (file.empty() ? std::string() : file + " (" + bytes + " bytes sent)"));
}

}  // namespace

int RunStatusCommand(const Args& args) {
    ExpectArgs(args, 0, 3, kStatusSynopsis);
    if (args.empty()) {
        PrintStatus();
        return 0;
    }
    long count = -1;  // until Ctrl-C
    if (args[0] != "--watch")
        throw UsageError(std::string("usage: ftpcourier-ctl ") + kStatusSynopsis);
    if (args.size() == 3 && args[1] == "--count") {
        char* end = nullptr;
        count = std::strtol(args[2].c_str(), &end, 10);
        if (*end != '\0' || count < 1)
            throw UsageError("status: --count needs a whole number from 1");
    } else if (args.size() != 1) {
        throw UsageError(std::string("usage: ftpcourier-ctl ") + kStatusSynopsis);
    }
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    for (long frame = 0; count < 0 || frame < count; ++frame) {
        if (frame > 0) ::sleep(1);
        // A terminal is redrawn in place; a pipe gets frames apart by an empty line.
        if (terminal) {
            std::fputs("\033[H\033[2J", stdout);
        } else if (frame > 0) {
            PrintLine("");
        }
        PrintStatus();
        if (std::fflush(stdout) != 0) return 1;
    }
    return 0;
}

}  // namespace ctl
