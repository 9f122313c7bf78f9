#include "ConfigureCommand.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ftp/TlsSettings.h"
#include "store/Files.h"
#include "store/FtpConfig.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

namespace ctl {
namespace {

constexpr const char* kConfigureSynopsis =
    "configure [--server HOST] [--user NAME] [--password-stdin [--allow-empty-password]] "
    "[--port N] [--path DIR] [--auto Y|N] [--tls off|auto|require|implicit] [--ca-file PATH] "
    "[--pin HEX] [--unpin] [--protocol ftp|sftp] [--sessions N] [--host-key-pin FP] "
    "[--identity-file PATH]";

// Echo off on the terminal FD for as long as the object lives; what was typed before it is
// dropped.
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
    // Echo off before the prompt: what is typed once the prompt shows is neither echoed nor
    // dropped by the flush of the switch.
    const EchoOff quiet(STDIN_FILENO);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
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
        store::ParsePort(s);
        return true;
    } catch (const store::BadSetting&) {
        return false;
    }
}

// The settings that configure was asked to write, in the order they are written.
struct ConfigureOptions {
    std::optional<std::string> server, user, port, path, autoConnect;
    std::optional<std::string> tlsMode, caFile, pin;
    std::optional<std::string> sessions;
    std::optional<std::string> protocol, hostKeyPin, identityFile;
    bool passwordFromStdin = false;
    bool unpin = false;
    bool allowEmptyPassword = false;
};

// The stored text of a --tls value, or nullopt for a word that names no mode.
std::optional<std::string> TlsModeText(const std::string& word) {
    for (ftp::TlsMode mode :
         {ftp::TlsMode::Off, ftp::TlsMode::Auto, ftp::TlsMode::Require, ftp::TlsMode::Implicit}) {
        std::string name = ftp::TlsModeName(mode);
        if (store::AsciiLower(name) == store::AsciiLower(word)) return name;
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
        std::optional<std::string>* target = name == "--server"          ? &options.server
                                             : name == "--user"          ? &options.user
                                             : name == "--port"          ? &options.port
                                             : name == "--path"          ? &options.path
                                             : name == "--auto"          ? &options.autoConnect
                                             : name == "--tls"           ? &options.tlsMode
                                             : name == "--ca-file"       ? &options.caFile
                                             : name == "--pin"           ? &options.pin
                                             : name == "--sessions"      ? &options.sessions
                                             : name == "--protocol"      ? &options.protocol
                                             : name == "--host-key-pin"  ? &options.hostKeyPin
                                             : name == "--identity-file" ? &options.identityFile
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
        if (options.server) store::CheckServerName(*options.server);
        if (options.user) store::CheckUserName(*options.user);
    } catch (const store::BadSetting& e) {
        throw UsageError(std::string("configure: ") + e.what());
    }
    if (options.sessions) {
        // Empty would mean the default: the option asks for a number.
        bool usable = !store::TrimSpaces(*options.sessions).empty();
        try {
            if (usable) options.sessions = std::to_string(store::ParseSessions(*options.sessions));
        } catch (const store::BadSetting&) {
            usable = false;
        }
        if (!usable) {
            throw UsageError("configure: --sessions needs a whole number from 1 to " +
                             std::to_string(store::kMaxSessions));
        }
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
    // The program runs in another folder: keep an absolute path.
    for (std::optional<std::string>* file : {&options.caFile, &options.identityFile}) {
        if (!*file || (*file)->empty()) continue;
        **file = std::filesystem::absolute(**file).string();
        if (!store::IsRegularFile(**file)) {
            throw std::runtime_error("configure: no such file: " + **file);
        }
    }
    if (options.protocol) {
        const std::string word = store::AsciiLower(*options.protocol);
        if (word != "ftp" && word != "sftp")
            throw UsageError("configure: --protocol takes ftp or sftp");
        options.protocol = word == "sftp" ? keys::kProtocolSftp : keys::kProtocolFtp;
    }
    if (options.hostKeyPin) {
        if (options.unpin) {
            throw UsageError("configure: --host-key-pin and --unpin exclude each other");
        }
        const std::string pin = store::NormalizeHostKeyPin(*options.hostKeyPin);
        if (pin.empty()) {
            throw UsageError(
                "configure: --host-key-pin needs a host key fingerprint as OpenSSH prints it: "
                "SHA256: and 43 base64 characters");
        }
        options.hostKeyPin = pin;
    }
    // A CA file or a pin says that this server speaks TLS: a later connection that it is
    // stripped from must be refused, not sent in plain.
    if (!options.tlsMode && ((options.caFile && !options.caFile->empty()) || options.pin)) {
        options.tlsMode = keys::kTlsModeRequire;
    }
    if (!options.server && !options.user && !options.port && !options.path &&
        !options.autoConnect && !options.passwordFromStdin && !options.tlsMode && !options.caFile &&
        !options.pin && !options.unpin && !options.sessions && !options.protocol &&
        !options.hostKeyPin && !options.identityFile) {
        throw UsageError(std::string("configure: nothing to configure\nusage: ftpcourier-ctl ") +
                         kConfigureSynopsis);
    }
    return options;
}

void WriteConfig(const char* key, std::string_view value) {
    ConfiguredStore().WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
}

}  // namespace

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
    store::SettingsStore& store = ConfiguredStore();
    if (options.unpin) store.DeleteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin);
    if (options.sessions)
        store.WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions,
                           *options.sessions);
    if (options.protocol)
        store.WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kProtocol,
                           *options.protocol);
    const auto writeSsh = [&store](const char* key, std::string_view value) {
        store.WriteSetting(keys::kTlsApp, keys::kSshSection, key, value);
    };
    if (options.hostKeyPin) writeSsh(keys::kHostKeyPin, *options.hostKeyPin);
    if (options.identityFile) writeSsh(keys::kIdentityFile, *options.identityFile);
    // With SFTP (configured, or asked for here) the host key's pin goes as well.
    if (options.unpin && store::ParseProtocol(store::ReadFtpAttemptSettings(store).protocol) ==
                             store::Protocol::Sftp)
        store.DeleteSetting(keys::kTlsApp, keys::kSshSection, keys::kHostKeyPin);
    return 0;
}

}  // namespace ctl
