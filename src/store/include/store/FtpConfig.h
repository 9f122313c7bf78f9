#pragma once
// The program's FTP configuration as the companion's setup stores it (application
// "Velto FTP Client", section "Settings"; the keys are in store/Keys.h) and its TLS keys:
// each group of keys is read and checked here and nowhere else.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace store {

class SettingsStore;

// Each field holds the stored text, or the program's default when the key is missing.

// The server and the login, read at start-up and at every start-over.
struct FtpAccount {
    std::string server;    // "Server", default ""
    std::string user;      // "User", default ""
    std::string password;  // "Password", default ""; for the login only: never log or print it
};

// Which client a session uses: "Protocol" in section "Transfer".
enum class Protocol { Ftp, Sftp };

// What every connect attempt reads again, so that a value corrected meanwhile counts.
struct FtpAttemptSettings {
    std::string port;       // "Pots" as stored, default "21" (SFTP: "22"); see ParsePort
    std::string remoteDir;  // "PatH", default "" (the folder "/" then)
    // Application "ftpcourier", section "TLS".
    std::string tlsMode;    // "Mode" as stored, default "" (which means Auto); see CheckTlsMode
    std::string tlsCaFile;  // "CAFile", default "" (the system's store)
    std::string tlsPin;     // "Pin" as stored, default "" (nothing pinned)
    // Application "ftpcourier", section "Transfer".
    std::string sessions;  // "Sessions" as stored, default "" (which means 2); see ParseSessions
    // "Protocol" as stored, default "" (FTP); see ParseProtocol.
    std::string protocol;
    // Application "ftpcourier", section "SSH" (SFTP only).
    std::string hostKeyPin;    // "HostKeyPin", default "" (nothing pinned)
    std::string identityFile;  // "IdentityFile", default "" (the password only)
};

struct FtpConfig {
    FtpAccount account;
    FtpAttemptSettings attempt;
    std::string autoConnect;  // "AUTOFT", default "N"; "Y" turns automatic connecting on
};

// Each reads its keys from STORE, one read each. May wait up to the store's busy timeout;
// throw StoreError.
FtpAccount ReadFtpAccount(SettingsStore& store);
FtpAttemptSettings ReadFtpAttemptSettings(SettingsStore& store);
std::string ReadAutoConnect(SettingsStore& store);
FtpConfig ReadFtpConfig(SettingsStore& store);  // all of the above

// A configuration value the program cannot use; the text names the key and what is wrong
// with it (never the password).
class BadSetting : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// TEXT as a host key pin: "SHA256:" (any letter case) and the 43 base64 characters of a
// SHA-256 digest, as OpenSSH prints it (a padding "=" and spaces around it dropped); empty
// when it is not one.
std::string NormalizeHostKeyPin(std::string_view text);
// The protocol PROTOCOLTEXT names: "SFTP" in any letter case, spaces around it ignored;
// anything else (missing, empty, "FTP", a typo) is FTP. Never throws.
Protocol ParseProtocol(std::string_view protocolText);
// The port a protocol uses when "Pots" is empty: 21 for FTP, 22 for SFTP.
uint16_t DefaultPort(Protocol protocol);
// The port that the "Pots" text POTSTEXT names: a whole decimal number from 1 to 65535,
// used as given; spaces around it are ignored, and an empty text means EMPTYMEANS.
// Throws BadSetting naming "Pots" for anything else ("abc", "-1", "0", "99999", "21.5").
uint16_t ParsePort(std::string_view potsText, uint16_t emptyMeans = 21);
// The sessions that the "Sessions" text SESSIONSTEXT allows: one digit from 1 to kMaxSessions,
// spaces around it ignored; an empty text means kDefaultSessions. Throws BadSetting naming
// "Sessions" for anything else ("0", "9", "02", "two", "2.5").
inline constexpr int kDefaultSessions = 2;
inline constexpr int kMaxSessions = 8;
int ParseSessions(std::string_view sessionsText);
// Throws BadSetting naming "Server" when SERVER is empty or holds a space or a control
// character (a CR/LF pasted with it, a name typed with a space).
void CheckServerName(std::string_view server);
// Throws BadSetting naming "User" when USER holds a control character.
void CheckUserName(std::string_view user);
// Throws BadSetting naming "Mode" when MODE is neither empty (Auto) nor one of "Off",
// "Auto", "Require" and "Implicit" as the store compares names (any letter case, nothing
// trimmed): an unknown mode must not quietly mean one that may go plain.
void CheckTlsMode(std::string_view mode);
// The longest "Server" (a host name) and the longest of the other texts a connection uses.
inline constexpr std::size_t kMaxServerBytes = 255;
inline constexpr std::size_t kMaxSettingBytes = 1024;
// What a connection needs checked before it is tried, so that nothing is sent for a value
// that cannot work: "Server", "User", "Password" (its length only, never shown), the port
// that "Pots" names (empty: the protocol's port), "PatH", "Mode", "CAFile", "Pin", "Sessions",
// "HostKeyPin" and "IdentityFile", in that order (the first that
// cannot work is named). Returns the port; throws BadSetting.
uint16_t CheckConnectSettings(const FtpAccount& account, const FtpAttemptSettings& attempt);

}  // namespace store
