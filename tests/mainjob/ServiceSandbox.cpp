#include "ServiceSandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "desktop/WindowSystem.h"
#include "ftp/cFTP.h"
#include "service/Form1.h"
#include "service/Globals.h"
#include "store/AppPath.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"

namespace fs = std::filesystem;

namespace mainjob {
namespace {

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mainjob-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    return pattern;
}

}  // namespace

ServiceSandbox::ServiceSandbox() {
    tempDir = MakeTempDir();
    appDir = tempDir + "/app/";
    localDir = tempDir + "/local/";
    fs::create_directories(appDir + "log");
    fs::create_directories(localDir);
    std::ofstream(appDir + "log/keep") << "";
    setenv("XDG_CONFIG_HOME", (tempDir + "/config").c_str(), 1);

    form = std::make_unique<Form1>();
    gServerName.clear();
    gConnected = gUploading = false;
    gUploadFailures = 0;
    gAppPath = appDir;
    gLanguageBase = 3000;
    gUploadTotal = 0;
    CreateQueueDatabase(appDir + "FTPmdb.Data");
    gConnectionString = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + appDir +
                        "FTPmdb.Data;Persist Security Info=False";
    OpenDatabase();

    form->mFTP = std::make_unique<cFTP>();
    form->mFTP->SetModePassive();
    form->mFTP->SetTransferBinary();
    form->mFTP->Yield = DoEvents;
    Form1* f = form.get();
    form->mFTP->FileTransferProgress = [f](int32_t& current, int32_t& total) {
        f->mFTP_FileTransferProgress(current, total);
    };
    form->mRetryCount = 1;
}

ServiceSandbox::~ServiceSandbox() {
    if (form && form->mFTP) form->mFTP->CloseConnection();
    form.reset();
    CloseDatabase();
    std::error_code ec;
    fs::remove_all(tempDir, ec);
}

void ServiceSandbox::UseServer(const std::string& host, const std::string& user,
                               const std::string& password, int port) {
    gServerName = host;
    form->mUser = user;
    form->mPassword = password;
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, std::to_string(port));
}

}  // namespace mainjob
