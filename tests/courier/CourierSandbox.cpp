#include "CourierSandbox.h"

#include <QCoreApplication>
#include <filesystem>

#include "store/Keys.h"
#include "store/Log.h"
#include "store/SettingsStore.h"

namespace couriertest {

CourierSandbox::CourierSandbox() {
    std::filesystem::create_directories(localDir);
    courier = std::make_unique<courier::Courier>(store::Settings(), appDir, view,
                                                 [] { QCoreApplication::processEvents(); });
    store::SetLogAppFolder(appDir);
    // One session, as the tests of the upload cycle expect; those of the extra sessions
    // set more.
    store::WriteSetting(keys::kTlsApp, keys::kTransferSection, keys::kSessions, "1");
    courier->useLanguage(courier::Language::English);
    courier->openQueue();
    courier->makeSession();
}

CourierSandbox::~CourierSandbox() { courier.reset(); }

void CourierSandbox::UseServer(const std::string& host, const std::string& user,
                               const std::string& password, int port) {
    courier->useServer(host, user, password);
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kAutoConnect, "Y");
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kServer, host);
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kUser, user);
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPassword, password);
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, std::to_string(port));
}

}  // namespace couriertest
