#include "CourierSandbox.h"

#include <QCoreApplication>
#include <filesystem>

#include "store/Keys.h"
#include "store/Log.h"
#include "store/SettingsStore.h"

namespace couriertest {

CourierSandbox::CourierSandbox() {
    std::filesystem::create_directories(localDir);
    courier = std::make_unique<Courier>(Settings(), appDir, view,
                                        [] { QCoreApplication::processEvents(); });
    SetLogAppFolder(appDir);
    courier->useLanguage(Language::English);
    courier->openQueue();
    courier->makeSession();
}

CourierSandbox::~CourierSandbox() { courier.reset(); }

void CourierSandbox::UseServer(const std::string& host, const std::string& user,
                               const std::string& password, int port) {
    courier->useServer(host, user, password);
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kAutoConnect, "Y");
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kServer, host);
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kUser, user);
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPassword, password);
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, std::to_string(port));
}

}  // namespace couriertest
