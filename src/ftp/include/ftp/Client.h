#pragma once
// The program's FTP client: one session (ftp::Session) with the transfers, listings and
// remote operations the program and ftpcourier-ctl use. Failed operations return their
// failure value and leave a readable text in GetLastErrorMessage(). Every method that
// touches the network, a file or a listing traps unexpected failures: it logs them
// (description + method name, through ftp::SetLogSink) and returns its failure value.
// The mode and type setters and the read-only views cannot fail; Directory() and
// GetLastErrorMessage() throw nothing but std::bad_alloc.
// All calls run on the caller's thread and block for the network (see ftp/Timeouts.h);
// transfers call the yield hook (SetYieldHook) after every 255-byte chunk, so the host's events run
// in the middle of a transfer (and may even close the connection: the transfer then fails).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ftp/Delivery.h"
#include "ftp/DirList.h"
#include "ftp/TlsSettings.h"

namespace ftp {

class LocalReader;
class Session;
class Transfer;

class Client {
  public:
    Client();
    ~Client();  // closes what the host left open
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The last listing (an empty list is created when none is held).
    std::shared_ptr<DirList> Directory();
    std::string GetLastErrorMessage() const;
    // The server's last reply on this object's session, whole (each line ending in CRLF;
    // a password the server quoted is hidden); empty before the first one.
    std::string LastServerReply() const;

    // Session. Connects to SERVER:PORT (0 means 21) and logs in as USER with PASSWORD;
    // closes a session already open first. What the last session learnt about the server
    // (no renames, no sizes) is forgotten. Blocks for the connect and login timeouts.
    bool OpenConnection(const std::string& server, const std::string& user,
                        const std::string& password, uint16_t port);
    // How the next OpenConnection uses TLS (default: not at all). Never blocks.
    void SetTlsSettings(const ftp::TlsSettings& settings) { tlsSettings_ = settings; }
    // What the last login (a reopen included) found about TLS: whether it is used, the
    // certificate and how it was accepted (PinnedNow: store the fingerprint as the pin),
    // or why not. Also set after a failed OpenConnection. Never blocks.
    const ftp::TlsOutcome& TlsOutcome() const;
    void CloseConnection();
    // True when the last OpenConnection failed because the server refused the user or the
    // password (a 5xx reply to USER or PASS), not because it could not be reached.
    bool LoginRefused() const;
    // The hook that every network wait of this session calls (connect, replies, data, name
    // lookups; see ftp/Wait.h): the host runs its events there and returns true to end the
    // wait, which then fails as cancelled. Empty: waits run to their timeout.
    void SetWaitHook(std::function<bool()> hook);
    // The event the chunked transfers raise after every full chunk and once more with the
    // whole size at the end: bytes done so far, bytes in the whole file. Empty: none.
    using ProgressHandler = std::function<void(int64_t& currentBytes, int64_t& totalBytes)>;
    void SetProgressHandler(ProgressHandler handler) { progressHandler_ = std::move(handler); }
    // The handler set (so a host or a test can wrap it); empty when none is.
    const ProgressHandler& GetProgressHandler() const noexcept { return progressHandler_; }
    // The hook the chunked transfers run after every full chunk, before its progress event:
    // the host lets its pending window and timer events run. Empty: none.
    void SetYieldHook(std::function<void()> hook) { yieldHook_ = std::move(hook); }

    // Transfers. Upload and download are chunked (progress events, yield hook); the Simple
    // ones go in one call.
    bool SimpleFTPPutFile(const std::string& localPath, const std::string& remoteName);
    bool FTPUploadFile(const std::string& localPath, const std::string& remoteName);
    bool FTPDownloadFile(const std::string& localPath, const std::string& remoteName);
    bool SimpleFTPGetFile(const std::string& localPath, const std::string& remoteName);

    // What became of a DeliverFile (see ftp/Delivery.h).
    using Delivery = ftp::DeliveryResult;
    // The atomic upload. Sends LOCALPATH to PartialName(REMOTENAME), in the same remote
    // folder; renames it to REMOTENAME (RNFR/RNTO) only after the server confirmed the
    // data with a 2xx, its size matched (in binary type: SIZE, else a listing of the file;
    // a server with neither is named once per session in the log), and the local path
    // still named the file that was read, with its size and modification time. An old
    // file is deleted only when the server took the RNFR and then refused the RNTO with
    // 550/553 over it. After a cut, the next attempt of the same unchanged file resumes
    // the partial file where the server has REST STREAM and SIZE; after any other failure
    // the partial file is deleted where the connection still allows. A server that will
    // not rename (500/502/550/553 to the RNFR of the file it just stored) gets the files
    // under their final names directly for the rest of the session (logged once), but
    // never over a file already there (Refused), and its size checked. A remote name of
    // the temporary files' form is Refused. Surrounding spaces are trimmed from both
    // names. Progress events and yield hook as FTPUploadFile (a resumed upload starts its
    // events at the resumed size). Blocks for the network; the last error tells why it
    // failed.
    Delivery DeliverFile(const std::string& localPath, const std::string& remoteName);
    // Seeds the record of a cut transfer, as a journal read after a restart knows it: the
    // next DeliverFile of REMOTENAME resumes its partial file when the local file still has
    // LOCALSIZE bytes and LOCALMODIFIEDNS (st_mtim, ns since 1970), and starts over when it
    // has not. Never blocks.
    void ExpectPartial(const std::string& remoteName, int64_t localSize, int64_t localModifiedNs);
    // The byte the last DeliverFile resumed its upload at; 0 when it started from the
    // beginning (or sent nothing).
    int64_t LastResumeOffset() const noexcept;
    // Deletes the partial file of REMOTENAME (of a pair given up). While the connection is
    // down it is deleted before the next delivery instead: never blocks for a reconnect.
    void DiscardPartial(const std::string& remoteName);
    // Where DeliverFile puts the data first, in the folder of REMOTENAME:
    // "NAME.ftpcourier-part" ("a/b.wav" -> "a/b.wav.ftpcourier-part"), or, where that would
    // be longer than 255 bytes, "ftpcourier-part-" and 16 hex digits of a hash of NAME.
    // No final name DeliverFile takes has either form, so none is another's partial name.
    static std::string PartialName(const std::string& remoteName) {
        return ftp::Delivery::partialName(remoteName);
    }

    // Remote file and folder operations.
    bool RenameFTPFile(const std::string& existingName, const std::string& newName);
    bool CreateFTPDirectory(const std::string& directory);
    bool RemoveFTPDirectory(const std::string& directory);
    bool DeleteFTPFile(const std::string& remoteName);
    std::string GetFTPDirectory();
    bool SetFTPDirectory(const std::string& directory);
    // CWD DIRECTORY; where the server refuses it, creates DIRECTORY one level at a time
    // (MKD; levels that exist refuse harmlessly) and enters it. False with "Cannot enter
    // remote folder DIRECTORY: REPLY" as the last error; the session then stays where it
    // was. Blocks for the network.
    bool EnterFolder(const std::string& directory);
    // Each level of DIRECTORY from the top, as EnterFolder creates them: "/a/b" -> "/a",
    // "/a/b"; "a//b/" -> "a", "a/b".
    static std::vector<std::string> FolderLevels(const std::string& directory);
    // NOOP now, however recently the session was used; a connection found gone is reopened
    // once. False (with the last error) when it cannot be: the session is gone.
    bool CheckConnection();
    // Size of the first match; -1 when nothing matches, -2 when the search failed,
    // 0 after a trapped failure.
    int64_t GetFTPFileSize(const std::string& remoteName);

    // Listing of the entries that match filter; nullptr for "no list".
    std::shared_ptr<DirList> GetDirectoryListing(const std::string& filter);

    void SetTransferBinary() noexcept;
    void SetModePassive() noexcept;

    // Of the bytes the upload under way has handed over so far (the progress event's
    // count), those the server has not acknowledged yet: still in the client's buffer or
    // the data connection's send queue (read once per 64 KiB sent; over TLS including the
    // records' framing). 0 when no upload runs. Never blocks.
    int64_t UnacknowledgedBytes() const;

    // Read-only views for the host and tests.
    uint32_t TransferType() const noexcept { return transferType_; }
    uint32_t ConnectFlags() const noexcept { return connectFlags_; }
    bool IsConnected() const noexcept;

  private:
    // RESULT's failure in words (ftp::ErrorMessage) as the last error; DOING tells what was
    // under way ("sending a.wav (1.2 of 3.0 MB sent)"; empty for the login).
    void ReportError(const ftp::Result& result, const std::string& doing);
    // A remote operation: CALL's failure is reported as DOING, and a failure it throws
    // is trapped and logged under METHOD. True when CALL succeeded.
    template <typename Call>
    bool Remote(const char* method, const std::string& doing, Call&& call);
    // Sends IN from byte DONE on through TRANSFER (started at DONE) in 255-byte chunks,
    // with progress and the yield hook after every full chunk, and finishes it. The failure is
    // reported under the name of the step that failed.
    ftp::Result SendFrom(ftp::LocalReader& in, ftp::Transfer& transfer, int64_t done,
                         int64_t total);
    // Raises the progress event with copies of the counts (the handler only reads them).
    void RaiseProgress(int64_t currentBytes, int64_t totalBytes);
    // Seconds since 1970 by clk::Now(), which dates the listing lines without a year.
    int64_t NowSeconds() const;
    bool IsBinary() const { return transferType_ == kTransferBinary; }

    static constexpr uint32_t kTransferAscii = 1;
    static constexpr uint32_t kTransferBinary = 2;
    static constexpr uint32_t kPassive = 0x08000000;

    // Held by pointer so that the session's machinery stays private to the library.
    std::unique_ptr<ftp::Session> session_;
    ftp::TlsSettings tlsSettings_;
    uint32_t transferType_ = kTransferAscii;
    uint32_t connectFlags_ = 0;  // 0 active, kPassive passive
    std::string lastErrorMessage_;
    std::shared_ptr<DirList> directory_;
    ftp::Transfer* upload_ = nullptr;  // the upload SendFrom is running, for its progress
    std::string sendingName_;          // the remote name SendFrom's messages give

    std::unique_ptr<ftp::Delivery> delivery_;  // the atomic upload, over session_
    ProgressHandler progressHandler_;
    std::function<void()> yieldHook_;
};

}  // namespace ftp
