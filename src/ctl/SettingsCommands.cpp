#include "ctl/SettingsCommands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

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

void WriteFlag(const char* key, std::string_view value) {
    ConfiguredStore().WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}

// True when PAIR is journaled as taken in the queue beside this program: the slot may then
// be written over without losing it.
bool TakenByTheProgram(const QueueRow& pair) {
    const std::string queueFile = ExecutableFolder() + "FTPmdb.Data";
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
    // The program would refuse every connection with it; say so where it is typed.
    const auto is = [&args](const char* section, const char* key) {
        return AsciiLower(args[0]) == AsciiLower(keys::kTlsApp) &&
               AsciiLower(args[1]) == AsciiLower(section) && AsciiLower(args[2]) == AsciiLower(key);
    };
    try {
        if (is(keys::kTlsSection, keys::kTlsMode)) CheckTlsMode(args[3]);
        if (is(keys::kTransferSection, keys::kSessions)) ParseSessions(args[3]);
    } catch (const BadSetting& e) {
        throw UsageError(std::string("set: ") + e.what());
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
    const std::string queueFile = ExecutableFolder() + "FTPmdb.Data";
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
