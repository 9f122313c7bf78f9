#include "store/FtpConfig.h"

#include <string>

#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

namespace store {

namespace {

std::string ReadConfigKey(SettingsStore& store, const char* key, std::string_view defaultValue) {
    return store.ReadSetting(keys::kConfigApp, keys::kConfigSection, key, defaultValue);
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// VALUE for a message: control characters become '?', and a long value is cut.
std::string Shown(std::string_view value) {
    std::string shown(value.substr(0, 64));
    for (char& c : shown) {
        if (IsControl(c)) c = '?';
    }
    return shown;
}

}  // namespace

FtpAccount ReadFtpAccount(SettingsStore& store) {
    FtpAccount account;
    account.server = ReadConfigKey(store, keys::kServer, "");
    account.user = ReadConfigKey(store, keys::kUser, "");
    account.password = ReadConfigKey(store, keys::kPassword, "");
    return account;
}

FtpAttemptSettings ReadFtpAttemptSettings(SettingsStore& store) {
    FtpAttemptSettings settings;
    settings.protocol =
        store.ReadSetting(keys::kTlsApp, keys::kTransferSection, keys::kProtocol, "");
    const uint16_t port = DefaultPort(ParseProtocol(settings.protocol));
    settings.port = ReadConfigKey(store, keys::kPort, std::to_string(port));
    settings.remoteDir = ReadConfigKey(store, keys::kRemoteDir, "");
    auto readTls = [&store](const char* key) {
        return store.ReadSetting(keys::kTlsApp, keys::kTlsSection, key, "");
    };
    settings.tlsMode = readTls(keys::kTlsMode);
    settings.tlsCaFile = readTls(keys::kTlsCaFile);
    settings.tlsPin = readTls(keys::kTlsPin);
    settings.sessions =
        store.ReadSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions, "");
    settings.hostKeyPin =
        store.ReadSetting(keys::kTlsApp, keys::kSshSection, keys::kHostKeyPin, "");
    settings.identityFile =
        store.ReadSetting(keys::kTlsApp, keys::kSshSection, keys::kIdentityFile, "");
    return settings;
}

std::string ReadAutoConnect(SettingsStore& store) {
    return ReadConfigKey(store, keys::kAutoConnect, "N");
}

FtpConfig ReadFtpConfig(SettingsStore& store) {
    FtpConfig config;
    config.account = ReadFtpAccount(store);
    config.attempt = ReadFtpAttemptSettings(store);
    config.autoConnect = ReadAutoConnect(store);
    return config;
}

Protocol ParseProtocol(std::string_view protocolText) {
    return EqualsNoCase(TrimSpaces(protocolText), keys::kProtocolSftp) ? Protocol::Sftp
                                                                       : Protocol::Ftp;
}

std::string NormalizeHostKeyPin(std::string_view text) {
    std::string pin = TrimSpaces(text);
    constexpr std::string_view kPrefix = "SHA256:";
    if (pin.size() < kPrefix.size() || !EqualsNoCase(pin.substr(0, kPrefix.size()), kPrefix))
        return {};
    std::string digest = pin.substr(kPrefix.size());
    if (digest.size() == 44 && digest.back() == '=') digest.pop_back();
    constexpr std::string_view kBase64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 32 bytes in 43 characters: the last one carries 4 bits, its low 2 bits are zero.
    if (digest.size() != 43 || digest.find_first_not_of(kBase64) != std::string::npos ||
        kBase64.find(digest.back()) % 4 != 0)
        return {};
    return std::string(kPrefix) + digest;
}

uint16_t DefaultPort(Protocol protocol) { return protocol == Protocol::Sftp ? 22 : 21; }

uint16_t ParsePort(std::string_view potsText, uint16_t emptyMeans) {
    const std::string text = TrimSpaces(potsText);
    if (text.empty()) return emptyMeans;
    unsigned value = 0;
    const bool digits =
        text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) value = static_cast<unsigned>(std::stoul(text));
    if (!digits || value < 1 || value > 65535) {
        throw BadSetting("setting \"" + std::string(keys::kPort) + "\" (\"" + Shown(potsText) +
                         "\") is not a port number from 1 to 65535");
    }
    return static_cast<uint16_t>(value);
}

int ParseSessions(std::string_view sessionsText) {
    const std::string text = TrimSpaces(sessionsText);
    if (text.empty()) return kDefaultSessions;
    const bool digit = text.size() == 1 && text[0] >= '1' && text[0] <= '0' + kMaxSessions;
    if (!digit) {
        throw BadSetting("setting \"" + std::string(keys::kSessions) + "\" (\"" +
                         Shown(sessionsText) + "\") is not a number from 1 to " +
                         std::to_string(kMaxSessions));
    }
    return text[0] - '0';
}

void CheckServerName(std::string_view server) {
    const std::string name(keys::kServer);
    if (server.empty()) throw BadSetting("setting \"" + name + "\" is empty");
    for (char c : server) {
        if (c == ' ' || IsControl(c)) {
            throw BadSetting("setting \"" + name + "\" (\"" + Shown(server) +
                             "\") holds a space or a control character");
        }
    }
}

void CheckUserName(std::string_view user) {
    for (char c : user) {
        if (IsControl(c)) {
            throw BadSetting("setting \"" + std::string(keys::kUser) + "\" (\"" + Shown(user) +
                             "\") holds a control character");
        }
    }
}

void CheckTlsMode(std::string_view mode) {
    if (mode.empty()) return;
    for (const char* name : {"Off", "Auto", "Require", "Implicit"}) {
        if (AsciiLower(mode) == AsciiLower(name)) return;
    }
    throw BadSetting("setting \"" + std::string(keys::kTlsMode) + "\" (\"" + Shown(mode) +
                     "\") is not Off, Auto, Require or Implicit");
}

uint16_t CheckConnectSettings(const FtpAccount& account, const FtpAttemptSettings& attempt) {
    // A long value is not shown: the name and the length say enough.
    const auto bounded = [](const char* key, std::string_view value, std::size_t most) {
        if (value.size() > most) {
            throw BadSetting("setting \"" + std::string(key) + "\" is longer than " +
                             std::to_string(most) + " bytes (" + std::to_string(value.size()) +
                             ")");
        }
    };
    bounded(keys::kServer, account.server, kMaxServerBytes);
    CheckServerName(account.server);
    bounded(keys::kUser, account.user, kMaxSettingBytes);
    CheckUserName(account.user);
    bounded(keys::kPassword, account.password, kMaxSettingBytes);
    const uint16_t port = ParsePort(attempt.port, DefaultPort(ParseProtocol(attempt.protocol)));
    bounded(keys::kRemoteDir, attempt.remoteDir, kMaxSettingBytes);
    bounded(keys::kTlsMode, attempt.tlsMode, kMaxSettingBytes);
    CheckTlsMode(attempt.tlsMode);
    bounded(keys::kTlsCaFile, attempt.tlsCaFile, kMaxSettingBytes);
    bounded(keys::kTlsPin, attempt.tlsPin, kMaxSettingBytes);
    ParseSessions(attempt.sessions);
    bounded(keys::kHostKeyPin, attempt.hostKeyPin, kMaxSettingBytes);
    bounded(keys::kIdentityFile, attempt.identityFile, kMaxSettingBytes);
    return port;
}

}  // namespace store
