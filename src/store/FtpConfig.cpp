#include "store/FtpConfig.h"

#include <string>

#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

FtpConfig ReadFtpConfig(SettingsStore& store) {
    auto read = [&store](const char* key, std::string_view defaultValue) {
        return store.ReadSetting(keys::kConfigApp, keys::kConfigSection, key, defaultValue);
    };
    FtpConfig config;
    config.server = read(keys::kServer, "");
    config.user = read(keys::kUser, "");
    config.password = read(keys::kPassword, "");
    config.port = read(keys::kPort, "21");
    config.remoteDir = read(keys::kRemoteDir, "");
    config.autoConnect = read(keys::kAutoConnect, "N");
    auto readTls = [&store](const char* key) {
        return store.ReadSetting(keys::kTlsApp, keys::kTlsSection, key, "");
    };
    config.tlsMode = readTls(keys::kTlsMode);
    config.tlsCaFile = readTls(keys::kTlsCaFile);
    config.tlsPin = readTls(keys::kTlsPin);
    return config;
}

namespace {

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

uint16_t ParsePort(std::string_view potsText) {
    const std::string text = TrimSpaces(potsText);
    if (text.empty()) return 21;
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
