#pragma once
// The per-user settings store shared with the companion: an SQLite file with one table
// (application, section, key) -> value. Names match without regard to ASCII case, values
// exactly. Every read and write is one statement in its own transaction. A store object
// is used from one thread at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// A failure of the store itself (not a database, locked too long, disk full). The
// description names the file.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SettingsEntry {
    std::string application, section, key, value;
};

// One key's name, and a value for it, for the calls that work on several keys at once.
struct SettingName {
    std::string_view application, section, key;
};
struct SettingValue {
    SettingName name;
    std::string_view value;
};

class SettingsStore {
  public:
    // PATH is the database file. An empty PATH means DefaultPath(), looked up again at
    // each operation, so a changed XDG_CONFIG_HOME takes effect at once.
    explicit SettingsStore(std::string path = {});
    ~SettingsStore();  // commits a held write; never throws
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The stored value, or DEFAULT when the store, the application, the section or the key
    // does not exist. A missing store is not created. Throws StoreError.
    std::string ReadSetting(std::string_view application, std::string_view section,
                            std::string_view key, std::string_view defaultValue);
    // Numeric default: comes back as its decimal text ("21", "0").
    std::string ReadSetting(std::string_view application, std::string_view section,
                            std::string_view key, long long defaultValue);

    // Stores VALUE, replacing any earlier one. The first write creates the folder (0700)
    // and the file (0600). A rewrite of the key written last, less than 1 ms after that key
    // was committed, is held in memory; any other operation commits it first, and so does
    // Flush(). Throws StoreError.
    void WriteSetting(std::string_view application, std::string_view section, std::string_view key,
                      std::string_view value);

    // Removes the key; no error when it does not exist. Throws StoreError.
    void DeleteSetting(std::string_view application, std::string_view section,
                       std::string_view key);

    // The values of NAMES, in their order, read in one transaction: another connection's
    // transaction is seen whole or not at all. A missing key (or store) reads as "".
    // Throws StoreError.
    std::vector<std::string> ReadSettings(std::span<const SettingName> names);
    // In one write transaction: when every key of EXPECTED holds its value (a missing key
    // reads as ""), writes every value of WRITES and returns true; otherwise writes nothing
    // and returns false. Compare-and-set for keys another process writes too. Throws
    // StoreError (nothing written then).
    bool WriteSettingsIf(std::span<const SettingValue> expected,
                         std::span<const SettingValue> writes);

    // Every entry, or those of one application (and section), ordered by name.
    std::vector<SettingsEntry> List(std::string_view application = {},
                                    std::string_view section = {});

    // A number that differs from the one returned before whenever another connection (the
    // companion, ftpcourier-ctl) may have changed the store in between: a commit of theirs
    // (SQLite's data version), the file created, replaced or followed to a new path. This
    // object's own writes do not move it. Cheap: one pragma and one stat(), no read of the
    // table. Throws StoreError.
    uint64_t ChangeStamp();

    // Commits a held write now. Throws StoreError (the value then stays held).
    void Flush();
    // A write is held in memory, not yet committed.
    bool HasHeldWrite() const;

    // Called when a write starts being held (not again for newer values of the same key
    // held before the next commit), so that an event-driven host can call Flush() about
    // 1 ms later. Runs inside WriteSetting.
    void SetHeldWriteNotifier(std::function<void()> notifier);

    // The file this store works on now (follows the environment when built without one).
    std::string Path() const;

    // $XDG_CONFIG_HOME/ftpcourier/settings.db, or $HOME/.config/ftpcourier/settings.db.
    static std::string DefaultPath();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Creates every missing folder above FILE with mode 0700 (the store's folder and what
// lies above it). Throws StoreError naming FILE.
void CreateParentFolders(const std::string& file);

// The process-wide store at DefaultPath(), used by the program and ftpcourier-ctl. Its
// destructor at exit commits a held write. Reads and writes may wait up to the 5 s busy
// timeout while another process holds the write lock.
SettingsStore& Settings();

inline std::string ReadSetting(std::string_view application, std::string_view section,
                               std::string_view key, std::string_view defaultValue) {
    return Settings().ReadSetting(application, section, key, defaultValue);
}
inline std::string ReadSetting(std::string_view application, std::string_view section,
                               std::string_view key, long long defaultValue) {
    return Settings().ReadSetting(application, section, key, defaultValue);
}
inline void WriteSetting(std::string_view application, std::string_view section,
                         std::string_view key, std::string_view value) {
    Settings().WriteSetting(application, section, key, value);
}

}  // namespace store
