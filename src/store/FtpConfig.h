#pragma once
// The program's FTP configuration as the companion's setup stores it (application
// "Velto FTP Client", section "Settings"; the keys are in store/Keys.h) and its TLS keys,
// read in one place.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

class SettingsStore;

// Each field holds the stored text, or the program's default when the key is missing.
// The password is for the login only: never log or print it.
struct FtpConfig {
    std::string server;       // "Server", default ""
    std::string user;         // "User", default ""
    std::string password;     // "Password", default ""
    std::string port;         // "Pots" as stored, default "21"; see ParsePort
    std::string remoteDir;    // "PatH", default "" (the FTP client enters "/" then)
    std::string autoConnect;  // "AUTOFT", default "N"; "Y" turns automatic connecting on
    // Application "ftpcourier", section "TLS" (store/Keys.h).
    std::string tlsMode;    // "Mode" as stored, default "" (which means Auto)
    std::string tlsCaFile;  // "CAFile", default "" (the system's store)
    std::string tlsPin;     // "Pin" as stored, default "" (nothing pinned)
};

// Reads every field from STORE, one read each. May wait up to the store's busy timeout;
// throws StoreError.
FtpConfig ReadFtpConfig(SettingsStore& store);

// A configuration value the program cannot use; the text names the key and what is wrong
// with it (never the password).
class BadSetting : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The port that the "Pots" text POTSTEXT names: a whole decimal number from 1 to 65535,
// used as given; spaces around it are ignored, and an empty text means the default 21.
// Throws BadSetting naming "Pots" for anything else ("abc", "-1", "0", "99999", "21.5").
uint16_t ParsePort(std::string_view potsText);
// Throws BadSetting naming "Server" when SERVER is empty or holds a space or a control
// character (a CR/LF pasted with it, a name typed with a space).
void CheckServerName(std::string_view server);
// Throws BadSetting naming "User" when USER holds a control character.
void CheckUserName(std::string_view user);
