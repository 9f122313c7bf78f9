#include "transfer/Session.h"

#include "FtpSession.h"
#include "SftpSession.h"
#include "ftp/OpenSession.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"

namespace transfer {

std::string FollowingTlsMode(const SessionConfig& config, Security sessionOne) {
    const bool firstUse = ftp::ParseTlsMode(config.tlsMode) == ftp::TlsMode::Auto &&
                          config.tlsPin.empty() && config.tlsCaFile.empty();
    if (!firstUse) return config.tlsMode;
    const bool usedTls = sessionOne == Security::TlsVerified || sessionOne == Security::TlsPinned;
    return ftp::TlsModeName(usedTls ? ftp::TlsMode::Require : ftp::TlsMode::Off);
}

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

std::string FolderText(store::Protocol protocol, const std::string& folder) {
    if (!folder.empty()) return folder;
    return protocol == store::Protocol::Sftp ? "~" : "/";
}

std::unique_ptr<Session> MakeSession(store::Protocol protocol) {
    // The one place that asks which protocol is configured.
    if (protocol == store::Protocol::Sftp) return std::make_unique<SftpSession>();
    return std::make_unique<FtpSession>();
}

}  // namespace transfer
