#include "store/FtpConfig.h"

#include <cmath>
#include <stdexcept>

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

uint16_t ParsePort(std::string_view potsText) {
    // nearbyint rounds in the current rounding mode, which is to nearest, ties to even.
    const double value = std::nearbyint(LeadingNumber(potsText));
    // Written so that a NaN fails too.
    if (!(value >= -32768.0 && value <= 32767.0)) throw std::overflow_error("Overflow");
    return static_cast<uint16_t>(static_cast<int16_t>(value));
}
