#include "transfer/Session.h"

#include "FtpSession.h"
#include "SftpSession.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"

namespace transfer {

SessionConfig ConfigOf(const store::FtpAccount& account, const store::FtpAttemptSettings& attempt,
                       uint16_t port) {
    SessionConfig config;
    config.server = account.server;
    config.user = account.user;
    config.password = account.password;
    config.port = port;
    config.tlsMode = attempt.tlsMode;
    config.tlsCaFile = attempt.tlsCaFile;
    config.tlsPin = attempt.tlsPin;
    config.hostKeyPin = attempt.hostKeyPin;
    config.identityFile = attempt.identityFile;
    return config;
}

void KeepTrust(store::SettingsStore& store, const TrustChange& change) {
    store.WriteSetting(keys::kTlsApp, change.section, change.key, change.value);
}

std::unique_ptr<Session> MakeSession(store::Protocol protocol) {
    // The one place that asks which protocol is configured.
    if (protocol == store::Protocol::Sftp) return std::make_unique<SftpSession>();
    return std::make_unique<FtpSession>();
}

}  // namespace transfer
