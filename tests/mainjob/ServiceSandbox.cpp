#include "ServiceSandbox.h"

#include <filesystem>

#include "desktop/WindowSystem.h"
#include "ftp/cFTP.h"
#include "service/Form1.h"
#include "service/Globals.h"
#include "store/AppPath.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"

namespace mainjob {

ServiceSandbox::ServiceSandbox() {
    std::filesystem::create_directories(localDir);
    form = std::make_unique<Form1>();
    gServerName.clear();
    gConnected = gUploading = false;
    gUploadFailures = 0;
    gAppPath = appDir;
    gLanguageBase = 3000;
    gUploadTotal = 0;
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
}

void ServiceSandbox::UseServer(const std::string& host, const std::string& user,
                               const std::string& password, int port) {
    gServerName = host;
    form->mUser = user;
    form->mPassword = password;
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, std::to_string(port));
}

}  // namespace mainjob
