// ftpcourier-ctl status: the program's state from the store, the queue and the activity log,
// in words, as JSON or as the raw keys.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "SettingsCommands.h"
#include "ftp/TlsSettings.h"
#include "store/ActivityLog.h"
#include "store/AppPath.h"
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

constexpr const char* kStatusSynopsis = "status [--keys | --json] [--watch [--count N]]";

// The folder the program published at its start; before it ran, the one it would use.
std::string PublishedAppFolder(store::SettingsStore& store) {
    const std::string published =
        store.ReadSetting(keys::kOwnApp, keys::kPathsSection, keys::kAppFolder, "");
    return published.empty() ? DefaultAppFolder() : published;
}

// The queue in APPFOLDER: its length and given-up count, empty without a queue.
struct QueueCounts {
    std::string length, givenUp;
};

QueueCounts CountQueue(const std::string& appFolder) {
    const std::string queueFile = QueueFileIn(appFolder);
    if (!store::IsRegularFile(queueFile)) return {};
    store::QueueDb queue(queueFile);
    return {std::to_string(queue.length()), std::to_string(queue.givenUpCount())};
}

std::string RunningLine(int pid) {
    return pid == 0  ? std::string("no")
           : pid < 0 ? std::string("yes")
                     : "yes (pid " + std::to_string(pid) + ")";
}

// One frame of status --keys: the state keys as stored, then the queue beside the program
// and the transfer under way. Scripts read these lines: they stay as they are.
void PrintKeys() {
    store::SettingsStore& store = ConfiguredStore();
    PrintLine("Running: " + RunningLine(RunningProgram()));
    for (const char* key : kStateKeys) {
        PrintLine(std::string(key) + ": " +
                  store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, ""));
    }
    // The folder the program published at its start (the default one before it ran),
    // and the counts of the queue there.
    const std::string appFolder = PublishedAppFolder(store);
    PrintLine(std::string(keys::kAppFolder) + ": " + appFolder);
    const QueueCounts counts = CountQueue(appFolder);
    PrintLine("queue: " + counts.length);
    PrintLine("givenUp: " + counts.givenUp);
    const std::string file =
        store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kFileName, "");
    const std::string bytes =
        store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes, "");
    PrintLine("transfer: " + (file.empty() ? std::string() : file + " (" + bytes + " bytes sent)"));
}

// What the activity log tells about the run: its last connect failure (when no connection
// came after it), pause, and the last failure of any kind. Lines are
// "YYYY-MM-dd HH:mm:ss TEXT".
struct LogFacts {
    int failedAttempt = 0;      // the attempt that failed last; 0: none since connected
    std::string nextAttemptAt;  // when the next one is due, "YYYY-MM-dd HH:mm:ss"
    bool paused = false;        // "Uploads paused" after the last "Uploads resumed"
    std::string lastError, lastErrorAt;
};

constexpr std::size_t kStamp = 19;

bool IsFailureLine(std::string_view text) {
    return text.starts_with("Connect attempt ") || text.starts_with("Gave up ") ||
           (text.starts_with("Upload of ") && text.find(" failed: ") != std::string_view::npos) ||
           (text.starts_with("Connection to ") && text.find(" lost") != std::string_view::npos) ||
           (text.starts_with("TLS: ") && text.find(" refused") != std::string_view::npos);
}

// STAMP plus SECONDS, in the same form (local time, as the log writes it).
std::string AddSeconds(const std::string& stamp, long seconds) {
    std::tm t{};
    if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
        return {};
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    t.tm_sec += static_cast<int>(seconds);
    if (std::mktime(&t) == -1) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

LogFacts ReadLogFacts() {
    LogFacts facts;
    std::ifstream in(store::ActivityLog::DefaultPath(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.size() <= kStamp || line[kStamp] != ' ') continue;
        const std::string at = line.substr(0, kStamp);
        const std::string_view text = std::string_view(line).substr(kStamp + 1);
        if (text.starts_with("Connected to ")) facts.failedAttempt = 0;
        if (text == "Uploads paused") facts.paused = true;
        if (text == "Uploads resumed") facts.paused = false;
        if (IsFailureLine(text)) {
            facts.lastError = std::string(text);
            facts.lastErrorAt = at;
        }
        // "Connect attempt N failed (next attempt in S s): WHY"
        int attempt = 0;
        long wait = 0;
        if (std::sscanf(line.c_str() + kStamp + 1,
                        "Connect attempt %d failed (next attempt in %ld s)", &attempt,
                        &wait) == 2) {
            facts.failedAttempt = attempt;
            facts.nextAttemptAt = AddSeconds(at, wait);
        }
    }
    return facts;
}

// The state in words and as JSON, from the store, the queue and the activity log.
struct StatusFacts {
    int pid = 0;
    std::string connection;  // "connected", "login refused", "not connected", "stopped"
    LogFacts log;
    std::string file, sentBytes;
    QueueCounts queue;
    std::string protocol;      // "FTP" or "SFTP"
    std::string tlsMode, tls;  // the stored mode and what it means (SFTP: the host key)
    std::string appFolder;
};

std::string TlsWords(const store::FtpAttemptSettings& settings) {
    if (store::ParseProtocol(settings.protocol) == store::Protocol::Sftp) {
        if (settings.hostKeyPin.empty())
            return "SFTP, host key not pinned yet (pinned at the first login)";
        const std::string pin = store::NormalizeHostKeyPin(settings.hostKeyPin);
        return pin.empty()
                   ? "SFTP, a host key pin that is no SHA256 fingerprint (every login fails)"
                   : "SFTP, host key pinned (" + pin + ")";
    }
    const std::string& mode = settings.tlsMode;
    if (store::EqualsNoCase(mode, "Off"))
        return "off: plain FTP, the password is sent in the clear";
    std::string text = mode.empty() ? std::string("Auto") : mode;
    if (!settings.tlsPin.empty()) {
        const std::string pin = ftp::NormalizeFingerprint(settings.tlsPin);
        text += pin.empty() ? ", a pin that is no SHA-256 fingerprint (every login fails)"
                            : ", certificate pinned (SHA-256 " + ftp::ColonFingerprint(pin) + ")";
    } else if (!settings.tlsCaFile.empty()) {
        text += ", certificate must verify against " + settings.tlsCaFile;
    } else {
        text += ", certificate must verify against the system's store";
    }
    return text;
}

StatusFacts ReadStatus() {
    store::SettingsStore& store = ConfiguredStore();
    StatusFacts f;
    f.pid = RunningProgram();
    const std::string state =
        store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kConnectionState, "");
    f.connection = f.pid == 0                     ? "stopped"
                   : state == keys::kTrue         ? "connected"
                   : state == keys::kLoginRefused ? "login refused"
                                                  : "not connected";
    if (f.pid != 0) f.log = ReadLogFacts();
    if (f.connection != "not connected" && f.connection != "login refused") {
        f.log.failedAttempt = 0;  // the log's attempts are of another run or done with
        f.log.nextAttemptAt.clear();
    }
    if (f.pid == 0) f.log.paused = false;
    f.file = store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kFileName, "");
    f.sentBytes = store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes, "");
    f.appFolder = PublishedAppFolder(store);
    f.queue = CountQueue(f.appFolder);
    const store::FtpAttemptSettings settings = store::ReadFtpAttemptSettings(store);
    f.protocol = store::ParseProtocol(settings.protocol) == store::Protocol::Sftp
                     ? keys::kProtocolSftp
                     : keys::kProtocolFtp;
    f.tlsMode = settings.tlsMode.empty() ? std::string("Auto") : settings.tlsMode;
    f.tls = TlsWords(settings);
    return f;
}

// A count as a number, or null when unknown (no queue in the application folder).
void AddCount(JsonObject& json, std::string_view name, const std::string& count) {
    if (count.empty()) {
        json.addNull(name);
    } else {
        json.add(name, static_cast<int64_t>(std::stoll(count)));
    }
}

void AddText(JsonObject& json, std::string_view name, const std::string& text) {
    if (text.empty()) {
        json.addNull(name);
    } else {
        json.add(name, text);
    }
}

void PrintJson() {
    const StatusFacts f = ReadStatus();
    JsonObject json;
    json.add("running", f.pid != 0);
    if (f.pid > 0) {
        json.add("pid", static_cast<int64_t>(f.pid));
    } else {
        json.addNull("pid");
    }
    json.add("connection", f.connection);
    if (f.log.failedAttempt > 0) {
        json.add("attempt", static_cast<int64_t>(f.log.failedAttempt) + 1);
    } else {
        json.addNull("attempt");
    }
    AddText(json, "nextAttemptAt", f.log.nextAttemptAt);
    json.add("paused", f.log.paused);
    AddText(json, "file", f.file);
    AddCount(json, "sentBytes", f.file.empty() ? std::string() : f.sentBytes);
    AddCount(json, "queue", f.queue.length);
    AddCount(json, "givenUp", f.queue.givenUp);
    AddText(json, "lastError", f.log.lastError);
    AddText(json, "lastErrorAt", f.log.lastErrorAt);
    json.add("protocol", f.protocol);
    json.add("tlsMode", f.tlsMode);
    json.add("tls", f.tls);
    json.add("appFolder", f.appFolder);
    PrintLine(json.text());
}

// One frame of status: the state in words.
void PrintWords() {
    const StatusFacts f = ReadStatus();
    const auto shown = [](const std::string& text) { return store::EscapeControls(text, false); };
    PrintLine("Running: " + RunningLine(f.pid));
    std::string connection = "Connection: " + f.connection;
    if (f.log.failedAttempt > 0) {
        connection += ", attempt " + std::to_string(f.log.failedAttempt + 1);
        if (!f.log.nextAttemptAt.empty()) connection += " at " + f.log.nextAttemptAt;
    }
    PrintLine(connection);
    PrintLine(std::string("Uploads: ") + (f.log.paused ? "paused" : f.pid != 0 ? "on" : "stopped"));
    PrintLine("Sending: " + (f.file.empty() ? std::string("nothing")
                                            : shown(f.file) + " (" + f.sentBytes + " bytes sent)"));
    PrintLine("Queue: " + (f.queue.length.empty()
                               ? std::string("no queue in the application folder")
                               : f.queue.length + " waiting"));
    PrintLine("Given up: " + (f.queue.givenUp.empty() ? std::string("-") : f.queue.givenUp));
    PrintLine("Last error: " + (f.log.lastError.empty()
                                    ? std::string("none")
                                    : f.log.lastErrorAt + " " + shown(f.log.lastError)));
    if (f.protocol == keys::kProtocolSftp) {
        PrintLine("Protocol: " + shown(f.tls));
    } else {
        PrintLine("TLS: " + shown(f.tls));
    }
    PrintLine("Application folder: " + shown(f.appFolder));
}

}  // namespace

int RunStatusCommand(const Args& words) {
    Args args = words;
    const bool raw = TakeFlag(args, "--keys");
    const bool json = TakeFlag(args, "--json");
    if (raw && json) throw UsageError("status: --keys and --json do not go together");
    ExpectArgs(args, 0, 3, kStatusSynopsis);
    void (*print)() = raw ? PrintKeys : json ? PrintJson : PrintWords;
    if (args.empty()) {
        print();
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
    const bool terminal = ::isatty(STDOUT_FILENO) == 1 && !json;
    for (long frame = 0; count < 0 || frame < count; ++frame) {
        if (frame > 0) ::sleep(1);
        // A terminal is redrawn in place; a pipe gets frames apart by an empty line (JSON:
        // one object a line).
        if (terminal) {
            std::fputs("\033[H\033[2J", stdout);
        } else if (frame > 0 && !json) {
            PrintLine("");
        }
        print();
        if (std::fflush(stdout) != 0) return 1;
    }
    return 0;
}

}  // namespace ctl
