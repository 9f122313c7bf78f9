#include "CourierFixture.h"

#include <QCoreApplication>
#include <filesystem>
#include <stdexcept>

#include "store/Keys.h"
#include "store/Log.h"
#include "store/SettingsStore.h"
#include "support/Files.h"

namespace couriertest {

namespace {

constexpr const char* kMissing = "\x01missing";

}  // namespace

void CourierTest::SetUp() {
    // Without the trailing '/', so that the core's own completion of it is exercised.
    courier_ = std::make_unique<courier::Courier>(store::Settings(), tempDir_ + "/app", noView_,
                                                  [] { QCoreApplication::processEvents(); });
}

void CourierTest::TearDown() {
    if (courier_ && !courier_->stopped()) courier_->stop(0);
    courier_.reset();
}

void CourierTest::SetFlag(const std::string& key, const std::string& value) {
    store::WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}

void CourierTest::DeleteFlag(const std::string& key) {
    store::Settings().DeleteSetting(keys::kFlagsApp, keys::kFlagsSection, key);
}

std::optional<std::string> CourierTest::Flag(const std::string& key) {
    const std::string value =
        store::ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, kMissing);
    if (value == kMissing) return std::nullopt;
    return value;
}

void CourierTest::SetConfig(const std::string& key, const std::string& value) {
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
}

void CourierTest::WriteLanguageFile(const std::string& value) const {
    testsupport::WriteFileBytes(appDir_ + "RECini.ini", "[Language]\r\nAuto=" + value + "\r\n");
}

std::string CourierTest::BrokenConfigHome() const {
    const std::string broken = tempDir_ + "/broken";
    std::filesystem::create_directories(broken + "/ftpcourier");
    testsupport::WriteFileBytes(broken + "/ftpcourier/settings.db", std::string(4096, 'x'));
    return broken;
}

std::vector<std::string> CourierTest::LogLines() const { return folder_.AllLogLines(); }

bool CourierTest::ProcessUntil(const std::function<bool()>& predicate,
                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

const LanguageWords& WordsOf(courier::Language language) {
    static const LanguageWords kLanguages[] = {
        {courier::Language::SimplifiedChinese, "主机:", "用户:", "正在连接FTP服务器,请稍候...",
         "文件夹:"},
        {courier::Language::TraditionalChinese, "主機:", "用戶:", "正在連接FTP伺服器,請稍候...",
         "資料夾:"},
        {courier::Language::English, "Server:", "User:", "Connecting to the FTP server...",
         "Folder:"},
    };
    for (const LanguageWords& words : kLanguages) {
        if (words.language == language) return words;
    }
    throw std::invalid_argument("no words for language " +
                                std::to_string(static_cast<int>(language)));
}

}  // namespace couriertest
