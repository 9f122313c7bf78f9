#pragma once
// One FTP session. Failed operations return their failure value and leave a readable text
// in GetLastErrorMessage(); unexpected failures are trapped, logged with the method's tag
// and returned as failure. All calls run on the caller's thread; transfers call the Yield
// hook after every 255-byte chunk, so the host's events run in the middle of a transfer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cDirList.h"

class cFTP {
  public:
    cFTP();
    ~cFTP();  // closes nothing by itself: the host calls CloseConnection()
    cFTP(const cFTP&) = delete;
    cFTP& operator=(const cFTP&) = delete;

    // The last listing (an empty list is created when none is held).
    std::shared_ptr<cDirList> Directory();
    std::string GetLastErrorMessage() const;

    // Session. May block for the connect and login timeouts.
    bool OpenConnection(const std::string& sServer, const std::string& sUser,
                        const std::string& sPassword);
    void CloseConnection();

    // Transfers.
    bool SimpleFTPPutFile(const std::string& sLocal, const std::string& sRemote);
    bool FTPUploadFile(const std::string& sLocal, const std::string& sRemote);
    bool FTPDownloadFile(const std::string& sLocal, const std::string& sRemote);
    bool SimpleFTPGetFile(const std::string& sLocal, const std::string& sRemote);

    // Remote file and folder operations.
    bool RenameFTPFile(const std::string& sExisting, const std::string& sNewName);
    bool CreateFTPDirectory(const std::string& sDirectory);
    bool RemoveFTPDirectory(const std::string& sDirectory);
    bool DeleteFTPFile(const std::string& sRemote);
    std::string GetFTPDirectory();
    bool SetFTPDirectory(const std::string& sDir);
    // Size of the first match; -1 when nothing matches, -2 when the search failed,
    // 0 after a trapped failure.
    int32_t GetFTPFileSize(const std::string& sFile);

    // Listing of the entries that match sFilter; nullptr for "no list".
    std::shared_ptr<cDirList> GetDirectoryListing(const std::string& sFilter);

    void SetTransferASCII();
    void SetTransferBinary();
    void SetModeActive();
    void SetModePassive();

    // Event raised by the chunked transfers: bytes done so far, bytes in the whole file.
    std::function<void(int32_t& lCurrentBytes, int32_t& lTotalBytes)> FileTransferProgress;
    // Host hook run after every full chunk: let pending window and timer events run.
    std::function<void()> Yield;

    // Read-only views for the host and tests.
    uint32_t TransferType() const { return mTransferType; }
    uint32_t ConnectFlags() const { return mConnectFlags; }
    bool IsConnected() const { return mConnectionHandle != nullptr; }

  private:
    void ReportError(int32_t lErrorCode, const std::string& sOperation);
    // Closes FILE (the transfer's remote file) after a whole transfer. The transfer counts
    // only when the server confirms it (2xx after the data ended); otherwise the failure is
    // reported.
    bool CloseRemoteFile(void* file);
    // Raises FileTransferProgress with copies of the counts (the handler only reads them).
    void RaiseProgress(int32_t lCurrentBytes, int32_t lTotalBytes);

    void* mSessionHandle = nullptr;  // handles of the FTP layer (FtpLayer.h)
    void* mConnectionHandle = nullptr;
    void* mFileHandle = nullptr;
    uint32_t mTransferType = 1;  // 1 ASCII, 2 binary
    uint32_t mConnectFlags = 0;  // 0 active, 0x08000000 passive
    std::string mLastErrorMessage;
    std::shared_ptr<cDirList> mDirectory;
};
