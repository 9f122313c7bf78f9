#pragma once
// The one way the program and ftpcourier-ctl open their configured session: the
// configuration in plain values (the caller read and checked them from its settings) turned
// into TLS settings, then the login.
#include <cstdint>
#include <string>

#include "ftp/TlsSettings.h"

namespace ftp {

class Client;

struct SessionConfig {
    std::string server, user, password;  // the password is for the login only
    uint16_t port = 21;
    // As stored: the mode's name (any letter case; empty: Auto; one that names no mode is
    // taken as Require), a CA file (empty: the system's store) and a pin (empty: none).
    std::string tlsMode, tlsCaFile, tlsPin;
};

// How CONFIG uses TLS: its mode, CA file and pin, and the certificate must name the
// server. Never blocks.
TlsSettings TlsSettingsOf(const SessionConfig& config);

// Sets SESSION's TLS settings from CONFIG and opens it (Client::OpenConnection: closes a
// session already open, connects to every address of the name in turn, logs in). False
// with the client's error text; the TLS outcome is SESSION's either way.
bool OpenSession(Client& session, const SessionConfig& config);

}  // namespace ftp
