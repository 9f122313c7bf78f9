// placeholder, replaced by the store implementation
#include "store/SettingsStore.h"
struct SettingsStore::Impl {};
SettingsStore::SettingsStore(std::string) {}
SettingsStore::~SettingsStore() = default;
std::string SettingsStore::ReadSetting(std::string_view, std::string_view, std::string_view, std::string_view d) { return std::string(d); }
std::string SettingsStore::ReadSetting(std::string_view, std::string_view, std::string_view, long long d) { return std::to_string(d); }
void SettingsStore::WriteSetting(std::string_view, std::string_view, std::string_view, std::string_view) {}
void SettingsStore::DeleteSetting(std::string_view, std::string_view, std::string_view) {}
std::vector<SettingsEntry> SettingsStore::List(std::string_view, std::string_view) { return {}; }
void SettingsStore::Flush() {}
bool SettingsStore::HasHeldWrite() const { return false; }
void SettingsStore::SetHeldWriteNotifier(std::function<void()>) {}
std::string SettingsStore::Path() const { return {}; }
std::string SettingsStore::DefaultPath() { return {}; }
SettingsStore& Settings() { static SettingsStore s; return s; }
