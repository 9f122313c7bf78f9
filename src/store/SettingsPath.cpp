#include "SettingsPath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/Files.h"
#include "store/SettingsStore.h"

namespace store {

namespace {

const char* EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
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
    return XdgBaseFolder("XDG_CONFIG_HOME", ".config") + "/ftpcourier/settings.db";
}

void ThrowSettingsErrno(const std::string& what, const std::string& path) {
    throw StoreError("settings store " + path + ": " + what + ": " + std::strerror(errno));
}

void CreateParentFolders(const std::string& file) {
    const std::string failed = MakeParentFolders(file);
    if (!failed.empty()) ThrowSettingsErrno("cannot create folder " + failed, file);
}

void CreatePrivateSettingsFile(const std::string& file) {
    CreateParentFolders(file);
    if (!CreatePrivateFile(file)) ThrowSettingsErrno("cannot create file", file);
}

}  // namespace store
