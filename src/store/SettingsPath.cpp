#include "store/SettingsPath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/SettingsStore.h"

namespace {

const char* EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string HomeFolder() {
    const char* home = EnvOrEmpty("HOME");
    if (*home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

}  // namespace

const std::string& SettingsPath::current() {
    if (!fixed_.empty()) return fixed_;
    const char* xdg = EnvOrEmpty("XDG_CONFIG_HOME");
    const char* home = EnvOrEmpty("HOME");
    if (!resolved_ || xdg_ != xdg || home_ != home) {
        xdg_ = xdg;
        home_ = home;
        resolved_ = true;
        path_ = SettingsStore::DefaultPath();
    }
    return path_;
}

std::string SettingsStore::DefaultPath() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
    const char* xdg = EnvOrEmpty("XDG_CONFIG_HOME");
    const std::string base = xdg[0] == '/' ? std::string(xdg) : HomeFolder() + "/.config";
    return base + "/ftpcourier/settings.db";
}

void ThrowSettingsErrno(const std::string& what, const std::string& path) {
    throw StoreError("settings store " + path + ": " + what + ": " + std::strerror(errno));
}

void CreateParentFolders(const std::string& file) {
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            ThrowSettingsErrno("cannot create folder " + folder, file);
        }
    }
}

void CreatePrivateSettingsFile(const std::string& file) {
    CreateParentFolders(file);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ThrowSettingsErrno("cannot create file", file);
    ::close(fd);
}
