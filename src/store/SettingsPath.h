#pragma once
// Internal to the settings store: which file it works on, and how that file comes to be
// private (its folders 0700, the file 0600) before SQLite ever opens it.
#include <string>
#include <utility>

namespace store {

// The file a store works on: a fixed path, or SettingsStore::DefaultPath() looked up
// again whenever XDG_CONFIG_HOME or HOME changed.
class SettingsPath {
  public:
    explicit SettingsPath(std::string fixed) : fixed_(std::move(fixed)) {}

    // The path operations should use now. Cheap when nothing changed: two getenv calls
    // and two compares, no allocation.
    const std::string& current();

  private:
    std::string fixed_;  // empty: follow the environment
    // The environment the default path was resolved from.
    bool resolved_ = false;
    std::string xdg_, home_;
    std::string path_;
};

// Creates FILE empty with mode 0600 unless it exists, and the folders above it with 0700,
// so that SQLite never creates it with the process umask. Throws StoreError naming FILE.
void CreatePrivateSettingsFile(const std::string& file);

// Throws StoreError "settings store PATH: WHAT: " and errno's text.
[[noreturn]] void ThrowSettingsErrno(const std::string& what, const std::string& path);

}  // namespace store
