#include "ctl/CtlCommon.h"

#include <cstdio>

#include "store/AppPath.h"
#include "store/InstanceLock.h"
#include "store/Keys.h"
#include "store/Text.h"

namespace ctl {

void ExpectArgs(const Args& args, std::size_t min, std::size_t max, std::string_view synopsis) {
    if (args.size() < min || args.size() > max) {
        throw UsageError("usage: ftpcourier-ctl " + std::string(synopsis));
    }
}

void PrintLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

SettingsStore& ConfiguredStore() { return Settings(); }

std::string DefaultAppFolder() { return ApplicationFolder(ExecutableFolder()); }

std::string QueueFileIn(const std::string& dir) {
    return dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "FTPmdb.Data";
}

int RunningProgram() { return InstanceLock::RunningInstance(ConfiguredStore().Path()); }

bool IsPasswordKey(std::string_view key) { return EqualsNoCase(key, keys::kPassword); }

}  // namespace ctl
