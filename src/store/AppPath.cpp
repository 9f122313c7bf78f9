#include "store/AppPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "store/Files.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"

namespace store {

namespace {

constexpr const char* kQueueFile = "FTPmdb.Data";

}  // namespace

std::string ExecutableFolder() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "./";
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    path.resize(slash + 1);
    return path;
}

std::string UserAppFolder() {
    return XdgBaseFolder("XDG_DATA_HOME", ".local/share") + "/ftpcourier/";
}

std::string ApplicationFolder(const std::string& exeFolder) {
    // Both, so that an installed program never writes into /usr/bin (a root's access()
    // says yes to it) and a copied folder without a queue is not taken for one.
    if (::access(exeFolder.c_str(), W_OK) == 0 && IsRegularFile(exeFolder + kQueueFile)) {
        return exeFolder;
    }
    return UserAppFolder();
}

void PrepareUserAppFolder(const std::string& folder) {
    // The folder and its parents, then "log/" itself.
    const std::string failed = MakeParentFolders(folder + "log/");
    if (!failed.empty()) {
        throw StoreError("cannot create folder " + failed + ": " + std::strerror(errno));
    }
    const std::string queue = folder + kQueueFile;
    if (!PathExists(queue)) QueueDb::create(queue);
}

}  // namespace store
