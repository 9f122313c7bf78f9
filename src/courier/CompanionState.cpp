#include "courier/CompanionState.h"

#include <charconv>

#include "store/Clock.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"

std::string CompanionState::flag(const char* key, const char* defaultValue) {
    return store_.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, defaultValue);
}
void CompanionState::setFlag(const char* key, std::string_view value) {
    store_.WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}
std::string CompanionState::config(const char* key, const char* defaultValue) {
    return store_.ReadSetting(keys::kConfigApp, keys::kConfigSection, key, defaultValue);
}
void CompanionState::setConfig(const char* key, std::string_view value) {
    store_.WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
}

void CompanionState::reportRunning() { setFlag(keys::kRunning, keys::kTrue); }
bool CompanionState::exitOrdered() { return flag(keys::kRunning, keys::kFalse) == keys::kFalse; }
bool CompanionState::uploadRequested() {
    return flag(keys::kUploadRequest, keys::kFalse) == keys::kTrue;
}
void CompanionState::takeUploadRequest() { setFlag(keys::kUploadRequest, keys::kFalse); }
void CompanionState::reportConnection(bool open) {
    setFlag(keys::kConnectionState, open ? keys::kTrue : keys::kFalse);
}
void CompanionState::reportLoginRefused() { setFlag(keys::kConnectionState, keys::kLoginRefused); }
void CompanionState::setFileName(std::string_view localPath) {
    setFlag(keys::kFileName, localPath);
}
void CompanionState::setCurrentBytes(int64_t bytes) {
    // Called for every chunk of a transfer: formatted on the stack.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, bytes).ptr;
    setFlag(keys::kCurrentBytes, std::string_view(text, static_cast<std::size_t>(end - text)));
}
std::string CompanionState::memo() { return flag(keys::kMemo, ""); }
void CompanionState::setMemo(std::string_view text) { setFlag(keys::kMemo, text); }
std::string CompanionState::totalText() {
    return store_.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kTotal, 0LL);
}
void CompanionState::setTotalText(std::string_view text) { setFlag(keys::kTotal, text); }
void CompanionState::stampDate() { setFlag(keys::kDate, clk::FormatGeneralDate(clk::Now())); }

std::string CompanionState::autoConnect() { return config(keys::kAutoConnect, "N"); }
std::string CompanionState::tlsMode() {
    return store_.ReadSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, "");
}
std::string CompanionState::tlsCaFile() {
    return store_.ReadSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsCaFile, "");
}
std::string CompanionState::tlsPin() {
    return store_.ReadSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, "");
}
void CompanionState::setTlsPin(std::string_view fingerprint) {
    store_.WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsPin, fingerprint);
}
void CompanionState::setTlsModeRequire() {
    store_.WriteSetting(keys::kTlsApp, keys::kTlsSection, keys::kTlsMode, keys::kTlsModeRequire);
}

std::string CompanionState::server() { return config(keys::kServer, ""); }
std::string CompanionState::user() { return config(keys::kUser, ""); }
std::string CompanionState::password() { return config(keys::kPassword, ""); }
std::string CompanionState::remoteDir() { return config(keys::kRemoteDir, ""); }
std::string CompanionState::portText() {
    return store_.ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, 21);
}

std::string CompanionState::namedLocalPath() { return config(keys::kNamedLocal, ""); }
std::string CompanionState::namedRemoteName() { return config(keys::kNamedRemoteRead, ""); }
void CompanionState::setNamedPair(const std::string& localPath, const std::string& remoteName) {
    setConfig(keys::kNamedLocal, localPath);
    setConfig(keys::kNamedRemoteWrite, remoteName);
}
bool CompanionState::namedPairHolds(const std::string& localPath, const std::string& remoteName) {
    return config(keys::kNamedLocal, "") == localPath &&
           config(keys::kNamedRemoteRead, "") == remoteName;
}
void CompanionState::releaseNamedPair(const std::string& localPath, const std::string& remoteName) {
    if (namedPairHolds(localPath, remoteName)) setNamedPair({}, {});
}
