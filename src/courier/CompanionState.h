#pragma once
// The keys the program shares with the companion (store/Keys.h), read and written with
// their meaning: the flags, the state reports, the configuration and the named pair.
// Every call is one store operation (or two for a pair) and throws StoreError; each may
// wait up to the store's busy timeout while the companion writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/FtpConfig.h"

namespace store {
class SettingsStore;
}  // namespace store

namespace courier {

class CompanionState {
  public:
    // Works on STORE, which the caller owns and keeps alive.
    explicit CompanionState(store::SettingsStore& store) : store_(store) {}

    store::SettingsStore& store() { return store_; }

    // --- Flags and state reports. ---
    // "FTP_OK" = "True": the program runs.
    void reportRunning();
    // The companion's exit order: "FTP_OK" is "False" or missing.
    bool exitOrdered();
    // "FTP_OpenConnection": "True" or "False".
    void reportConnection(bool open);
    // "FTP_OpenConnection": "LoginRefused" (not connected: the server refused the login).
    void reportLoginRefused();
    // "FileName": the local path under transfer, "" when none.
    void setFileName(std::string_view localPath);
    // "lCurrentBytes": bytes sent of the file under transfer. Formats without allocating.
    // Only the program writes the key: a count equal to the one it wrote last is not
    // written again (the next file of a backlog of equal sizes ends at the same count).
    void setCurrentBytes(int64_t bytes);
    // "MEMO", the last-transfer line, and "Kessa_sumLong", the total as plain decimal text.
    std::string memo();
    void setMemo(std::string_view text);
    std::string totalText();
    void setTotalText(std::string_view text);
    // "Date": now, on the injected clock, in the locale's general form.
    void stampDate();

    // --- Configuration (the companion's setup), read by store/FtpConfig.h. ---
    std::string autoConnect();  // "AUTOFT", "N" when missing
    // "Server", "User", "Password" (never log or show it): read at start-up and start-over.
    store::FtpAccount account();
    // "Pots", "PatH", "Protocol", the TLS and the SSH keys: read at every attempt. The
    // program writes what a login teaches (transfer::KeepTrust): "Pin" or "HostKeyPin" (trust
    // on first use) and "Mode" = "Require" (after its first login over TLS in Auto).
    store::FtpAttemptSettings attemptSettings();

    // --- The companion's request slot: "oldDataRom", "nowDataRom" and "Timer5". ---
    // The slot belongs to the companion: the program never writes a pair into it, it only
    // takes the request flag and empties the slot once the pair it held has ended.
    struct NamedSlot {
        std::string localPath, remoteName;
        bool requested = false;  // "Timer5" = "True": the companion finished naming the pair
    };
    // The slot, its three keys read in one transaction.
    NamedSlot namedSlot();
    // Takes the request ("Timer5" "True" becomes "False") when the slot still holds SEEN's
    // pair and the request, in one transaction; false when the companion changed it
    // meanwhile.
    bool takeUploadRequest(const NamedSlot& seen);
    // Empties the pair when it still holds LOCALPATH and REMOTENAME (compare and clear in
    // one transaction): the companion may have named its next file meanwhile.
    void releaseNamedPair(const std::string& localPath, const std::string& remoteName);

  private:
    std::string flag(const char* key, const char* defaultValue);
    void setFlag(const char* key, std::string_view value);

    store::SettingsStore& store_;
    std::optional<int64_t> currentBytes_;  // "lCurrentBytes" as this object wrote it last
};

}  // namespace courier
