#pragma once
// The program's FTP configuration as the companion's setup stores it (application
// "Velto FTP Client", section "Settings"; the keys are in store/Keys.h) and its TLS keys,
// read in one place.
#include <cstdint>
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

// The port number that the "Pots" text POTSTEXT stands for: its leading number
// (LeadingNumber, store/Text.h) rounded half to even, taken as a signed 16-bit value and
// then as unsigned ("-1" is 65535). 0 stays 0 (the FTP client then uses 21). Throws
// std::overflow_error("Overflow") when the number lies outside -32768..32767.
uint16_t ParsePort(std::string_view potsText);
