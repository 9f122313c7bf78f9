#include "ftp/OpenSession.h"

#include "ftp/Client.h"

namespace ftp {

TlsSettings TlsSettingsOf(const SessionConfig& config) {
    // A mode that names none fails closed; the callers refuse it before this.
    return {ParseTlsMode(config.tlsMode).value_or(TlsMode::Require), config.tlsCaFile,
            config.tlsPin, config.server};
}

bool OpenSession(Client& session, const SessionConfig& config) {
    session.SetTlsSettings(TlsSettingsOf(config));
    return session.OpenConnection(config.server, config.user, config.password, config.port);
}

}  // namespace ftp
