// placeholder, replaced by the FTP client implementation
#include "ftp/cFTP.h"
cFTP::cFTP() = default;
cFTP::~cFTP() = default;
std::shared_ptr<cDirList> cFTP::Directory() { if (!mDirectory) mDirectory = std::make_shared<cDirList>(); return mDirectory; }
std::string cFTP::GetLastErrorMessage() const { return mLastErrorMessage; }
bool cFTP::OpenConnection(const std::string&, const std::string&, const std::string&) { return false; }
void cFTP::CloseConnection() {}
bool cFTP::SimpleFTPPutFile(const std::string&, const std::string&) { return false; }
bool cFTP::FTPUploadFile(const std::string&, const std::string&) { return false; }
bool cFTP::FTPDownloadFile(const std::string&, const std::string&) { return false; }
bool cFTP::SimpleFTPGetFile(const std::string&, const std::string&) { return false; }
bool cFTP::RenameFTPFile(const std::string&, const std::string&) { return false; }
bool cFTP::CreateFTPDirectory(const std::string&) { return false; }
bool cFTP::RemoveFTPDirectory(const std::string&) { return false; }
bool cFTP::DeleteFTPFile(const std::string&) { return false; }
std::string cFTP::GetFTPDirectory() { return {}; }
bool cFTP::SetFTPDirectory(const std::string&) { return false; }
int32_t cFTP::GetFTPFileSize(const std::string&) { return -2; }
std::shared_ptr<cDirList> cFTP::GetDirectoryListing(const std::string&) { return nullptr; }
void cFTP::SetTransferASCII() { mTransferType = 1; }
void cFTP::SetTransferBinary() { mTransferType = 2; }
void cFTP::SetModeActive() { mConnectFlags = 0; }
void cFTP::SetModePassive() { mConnectFlags = 0x08000000; }
void cFTP::ReportError(int32_t, const std::string&) {}
