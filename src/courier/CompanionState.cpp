#include "CompanionState.h"

#include <charconv>

#include "base/Clock.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

namespace courier {

std::string CompanionState::flag(const char* key, const char* defaultValue) {
    return store_.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, defaultValue);
}
void CompanionState::setFlag(const char* key, std::string_view value) {
    store_.WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}
void CompanionState::reportRunning() { setFlag(keys::kRunning, keys::kTrue); }
bool CompanionState::exitOrdered() { return flag(keys::kRunning, keys::kFalse) == keys::kFalse; }
void CompanionState::reportConnection(bool open) {
    setFlag(keys::kConnectionState, open ? keys::kTrue : keys::kFalse);
}
void CompanionState::reportLoginRefused() { setFlag(keys::kConnectionState, keys::kLoginRefused); }
void CompanionState::setFileName(std::string_view localPath) {
    setFlag(keys::kFileName, localPath);
}
void CompanionState::setCurrentBytes(int64_t bytes) {
    if (currentBytes_ == bytes) return;
    // Called for every chunk of a transfer: formatted on the stack.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, bytes).ptr;
    setFlag(keys::kCurrentBytes, std::string_view(text, static_cast<std::size_t>(end - text)));
    currentBytes_ = bytes;
}
std::string CompanionState::memo() { return flag(keys::kMemo, ""); }
void CompanionState::setMemo(std::string_view text) { setFlag(keys::kMemo, text); }
std::string CompanionState::totalText() {
    return store_.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kTotal, 0LL);
}
void CompanionState::setTotalText(std::string_view text) { setFlag(keys::kTotal, text); }
void CompanionState::stampDate() { setFlag(keys::kDate, store::FormatGeneralDate(clk::Now())); }

std::string CompanionState::autoConnect() { return store::ReadAutoConnect(store_); }
store::FtpAccount CompanionState::account() { return store::ReadFtpAccount(store_); }
store::FtpAttemptSettings CompanionState::attemptSettings() {
    return store::ReadFtpAttemptSettings(store_);
}

namespace {

constexpr store::SettingName kSlotLocal{keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal};
constexpr store::SettingName kSlotRemote{keys::kConfigApp, keys::kConfigSection,
                                         keys::kNamedRemoteRead};
constexpr store::SettingName kSlotRequest{keys::kFlagsApp, keys::kFlagsSection,
                                          keys::kUploadRequest};

}  // namespace

CompanionState::NamedSlot CompanionState::namedSlot() {
    const store::SettingName names[] = {kSlotLocal, kSlotRemote, kSlotRequest};
    const std::vector<std::string> values = store_.ReadSettings(names);
    return {values[0], values[1], values[2] == keys::kTrue};
}

bool CompanionState::takeUploadRequest(const NamedSlot& seen) {
    const store::SettingValue expected[] = {
        {kSlotLocal, seen.localPath}, {kSlotRemote, seen.remoteName}, {kSlotRequest, keys::kTrue}};
    const store::SettingValue take[] = {{kSlotRequest, keys::kFalse}};
    return store_.WriteSettingsIf(expected, take);
}

void CompanionState::releaseNamedPair(const std::string& localPath, const std::string& remoteName) {
    const store::SettingValue expected[] = {{kSlotLocal, localPath}, {kSlotRemote, remoteName}};
    const store::SettingName remoteWritten{keys::kConfigApp, keys::kConfigSection,
                                           keys::kNamedRemoteWrite};
    const store::SettingValue clear[] = {{kSlotLocal, ""}, {remoteWritten, ""}};
    store_.WriteSettingsIf(expected, clear);
}

}  // namespace courier
