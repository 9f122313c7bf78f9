#include "SettingsCommands.h"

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

void WriteFlag(const char* key, std::string_view value) {
    ConfiguredStore().WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}

// True when PAIR is journaled as taken in the queue beside this program: the slot may then
// be written over without losing it.
bool TakenByTheProgram(const store::QueueRow& pair) {
    const std::string queueFile = QueueFileIn(DefaultAppFolder());
    if (!store::IsRegularFile(queueFile)) return false;
    store::QueueDb queue(queueFile);
    for (const store::QueueRow& taken : queue.requests()) {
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
        return store::AsciiLower(args[0]) == store::AsciiLower(keys::kTlsApp) &&
               store::AsciiLower(args[1]) == store::AsciiLower(section) &&
               store::AsciiLower(args[2]) == store::AsciiLower(key);
    };
    try {
        if (is(keys::kTlsSection, keys::kTlsMode)) store::CheckTlsMode(args[3]);
        if (is(keys::kTransferSection, keys::kSessions)) store::ParseSessions(args[3]);
    } catch (const store::BadSetting& e) {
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
    const auto field = [](std::string_view text) { return store::EscapeControls(text, true); };
    for (const store::SettingsEntry& e : ConfiguredStore().List(application, section)) {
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
    if (!store::IsRegularFile(local)) {
        throw std::runtime_error("upload: no such file: " + local);
    }
    const store::SettingName slotLocal{keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal};
    const store::SettingName slotRemote{keys::kConfigApp, keys::kConfigSection,
                                        keys::kNamedRemoteRead};
    const store::SettingName slotRemoteWritten{keys::kConfigApp, keys::kConfigSection,
                                               keys::kNamedRemoteWrite};
    const store::SettingName request{keys::kFlagsApp, keys::kFlagsSection, keys::kUploadRequest};
    store::SettingsStore& store = ConfiguredStore();
    // The pair and the request flag in one transaction, so that the program never reads
    // half of it; and only over a pair the program has taken already (journaled in the
    // queue beside this program), unless told to replace what waits there.
    const store::SettingName slot[] = {slotLocal, slotRemote};
    const store::SettingValue writes[] = {
        {slotLocal, local}, {slotRemoteWritten, rest[1]}, {request, keys::kTrue}};
    for (int attempt = 0;; ++attempt) {
        const std::vector<std::string> seen = store.ReadSettings(slot);
        if (!replace && !store::TrimSpaces(seen[0]).empty() &&
            !TakenByTheProgram({seen[0], seen[1]})) {
            throw std::runtime_error("upload: another file waits in the request slot (" + seen[0] +
                                     " as " + seen[1] +
                                     "); try again once ftpcourier has taken it, or use --replace");
        }
        const store::SettingValue expected[] = {{slotLocal, seen[0]}, {slotRemote, seen[1]}};
        if (store.WriteSettingsIf(replace ? std::span<const store::SettingValue>() : expected,
                                  writes)) {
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
    // Each start sets the flag anew: an order left for nobody would do nothing. (The read
    // reports a store that cannot be used.)
    ConfiguredStore().ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, "");
    if (RunningProgram() == 0) {
        std::fputs("ftpcourier-ctl: stop: ftpcourier is not running; nothing changed\n", stderr);
        return 0;
    }
    WriteFlag(keys::kRunning, keys::kFalse);
    return 0;
}

}  // namespace ctl
