#pragma once
// The program's FTP client: one session (ftp::Session) with the transfers, listings and
// remote operations the program and ftpcourier-ctl use. Failed operations return their
// failure value and leave a readable text in GetLastErrorMessage(). Every method that
// touches the network, a file or a listing traps unexpected failures: it logs them
// (description + method name, through ftp::SetLogSink) and returns its failure value.
// The mode and type setters and the read-only views cannot fail; Directory() and
// GetLastErrorMessage() throw nothing but std::bad_alloc.
// All calls run on the caller's thread and block for the network (see ftp/Timeouts.h);
// transfers call the Yield hook after every 255-byte chunk, so the host's events run in
// the middle of a transfer (and may even close the connection: the transfer then fails).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ftp/Session.h"
#include "ftp/cDirList.h"

class cFTP {
  public:
    cFTP();
    ~cFTP();  // closes what the host left open
    cFTP(const cFTP&) = delete;
    cFTP& operator=(const cFTP&) = delete;

    // The last listing (an empty list is created when none is held).
    std::shared_ptr<cDirList> Directory();
    std::string GetLastErrorMessage() const;
    // The server's last reply on this object's session, whole (each line ending in CRLF;
    // a password the server quoted is hidden); empty before the first one.
    std::string LastServerReply() const;

    // Session. Connects to sServer:port (0 means 21) and logs in; closes a session
    // already open first. Blocks for the connect and login timeouts.
    bool OpenConnection(const std::string& sServer, const std::string& sUser,
                        const std::string& sPassword, uint16_t port);
    void CloseConnection();
    // True when the last OpenConnection failed because the server refused the user or the
    // password (a 5xx reply to USER or PASS), not because it could not be reached.
    bool LoginRefused() const { return mSession.loginRefused(); }
    // The hook that every network wait of this session calls (connect, replies, data, name
    // lookups; see ftp/Wait.h): the host runs its events there and returns true to end the
    // wait, which then fails with error 12017. Empty: waits run to their timeout.
    void SetWaitHook(std::function<bool()> hook) { mSession.setWaitHook(std::move(hook)); }

    // Transfers. Upload and download are chunked (progress events, Yield); the Simple
    // ones go in one call.
    bool SimpleFTPPutFile(const std::string& localPath, const std::string& remoteName);
    bool FTPUploadFile(const std::string& localPath, const std::string& remoteName);
    bool FTPDownloadFile(const std::string& localPath, const std::string& remoteName);
    bool SimpleFTPGetFile(const std::string& localPath, const std::string& remoteName);

    // Remote file and folder operations.
    bool RenameFTPFile(const std::string& existingName, const std::string& newName);
    bool CreateFTPDirectory(const std::string& directory);
    bool RemoveFTPDirectory(const std::string& directory);
    bool DeleteFTPFile(const std::string& remoteName);
    std::string GetFTPDirectory();
    bool SetFTPDirectory(const std::string& directory);
    // Size of the first match; -1 when nothing matches, -2 when the search failed,
    // 0 after a trapped failure.
    int32_t GetFTPFileSize(const std::string& remoteName);

    // Listing of the entries that match filter; nullptr for "no list".
    std::shared_ptr<cDirList> GetDirectoryListing(const std::string& filter);

    void SetTransferASCII() noexcept;
    void SetTransferBinary() noexcept;
    void SetModeActive() noexcept;
    void SetModePassive() noexcept;

    // Event raised by the chunked transfers: bytes done so far, bytes in the whole file.
    std::function<void(int32_t& currentBytes, int32_t& totalBytes)> FileTransferProgress;
    // Host hook run after every full chunk: let pending window and timer events run.
    std::function<void()> Yield;
    // The wall clock that dates listing lines without a year; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> Clock;

    // Read-only views for the host and tests.
    uint32_t TransferType() const noexcept { return mTransferType; }
    uint32_t ConnectFlags() const noexcept { return mConnectFlags; }
    bool IsConnected() const noexcept { return mSession.isOpen(); }

  private:
    void ReportError(const ftp::Result& result, const std::string& operation);
    // Raises FileTransferProgress with copies of the counts (the handler only reads them).
    void RaiseProgress(int32_t currentBytes, int32_t totalBytes);
    // Seconds since 1970 by Clock, for the listings.
    int64_t NowSeconds() const;
    bool IsBinary() const { return mTransferType == kTransferBinary; }

    static constexpr uint32_t kTransferAscii = 1;
    static constexpr uint32_t kTransferBinary = 2;
    static constexpr uint32_t kPassive = 0x08000000;

    ftp::Session mSession;
    uint32_t mTransferType = kTransferAscii;
    uint32_t mConnectFlags = 0;  // 0 active, kPassive passive
    std::string mLastErrorMessage;
    std::shared_ptr<cDirList> mDirectory;
};
