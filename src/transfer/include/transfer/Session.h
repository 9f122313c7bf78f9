#pragma once
// The transfer seam: the one session the core and ftpcourier-ctl use, for FTP (ftp::Client)
// and SFTP (sftp::Session) alike. MakeSession chooses the client by the "Protocol" setting;
// nothing above this seam asks which one it has. Failed operations return their failure value
// and leave a readable text in GetLastErrorMessage() (never the password). All calls run on
// the caller's thread and block for the network, each wait bounded and ended by the wait hook.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/FtpConfig.h"

namespace ftp {
class Client;
}  // namespace ftp

namespace store {
class SettingsStore;
}  // namespace store

namespace transfer {

// What became of a DeliverFile.
enum class Delivery {
    Delivered,      // on the server, whole, under its final name
    Transient,      // the connection, a timeout, a server failure, a size that did not match
    Refused,        // the server refused the file or its folder; the name cannot be sent
    LocalChanged,   // the local file changed while it was sent: nothing final was written
    LocalUnusable,  // the local file cannot be sent: missing, unreadable, not a regular file
};

// The whole connection in plain values: the caller read and checked them (store/FtpConfig).
struct SessionConfig {
    std::string server, user, password;  // the password is for the login only
    uint16_t port = 0;
    // FTP: the TLS mode as stored (empty: Auto), a CA file and the certificate's pin.
    std::string tlsMode, tlsCaFile, tlsPin;
    // SFTP: the host key's pin ("SHA256:..."; empty: none) and a private key file.
    std::string hostKeyPin, identityFile;
    // SFTP without a pin: log in on a new host key and report it for pinning; false (a check
    // that must not change trust): refuse it before the login.
    bool trustNewKey = true;
};

// CONFIG's values from the store's ACCOUNT and ATTEMPT, on PORT (CheckConnectSettings').
SessionConfig ConfigOf(const store::FtpAccount& account, const store::FtpAttemptSettings& attempt,
                       uint16_t port);

// How the last open secured the connection, for the server line.
enum class Security {
    Unknown,           // the open never got that far
    Plain,             // FTP without TLS: the password went in the clear
    TlsVerified,       // the certificate verified
    TlsPinned,         // the pinned certificate (or one pinned on first use)
    TlsRefused,        // the certificate or TLS itself was refused (why: Trust::failure)
    HostKeyPinned,     // SFTP with the pinned host key
    HostKeyPinnedNow,  // SFTP with a new host key, pinned on first use
    HostKeyRefused,    // SFTP: another host key than the pinned one, or a new one not trusted
};

struct Trust {
    Security state = Security::Unknown;
    // Refused before the login for a reason of trust: the connection must not be believed.
    bool rejected = false;
    std::string scheme;   // "TLS" or "SFTP": how log lines name the kind of trust
    std::string version;  // "TLSv1.3" (TLS only)
    std::string failure;  // why it was refused, in words (both fingerprints for a host key)
    // Said in the activity log after a login without TLS; empty otherwise.
    std::string plainWarning;
};

// The TLS mode for another session beside one that logged in with SESSIONONE, on CONFIG:
// where CONFIG leaves trust to the first use (Auto, no pin, no CA file), that use was the
// first session's: TLS is required where it used TLS, else the session is plain like it.
std::string FollowingTlsMode(const SessionConfig& config, Security sessionOne);

// What a successful login taught that the store must keep (trust on first use).
struct TrustChange {
    std::string section, key, value;  // application "ftpcourier"
    std::string line;                 // the activity log's line about it
};
// Writes CHANGE into STORE (one write).
void KeepTrust(store::SettingsStore& store, const TrustChange& change);

// One entry of a remote folder.
struct Entry {
    std::string name;
    int64_t size = 0;
    std::string lastWrite;  // "YYYY-MM-dd HH:mm:ss", local time
    bool folder = false;
};

class Session {
  public:
    virtual ~Session() = default;

    // The hook every network wait calls: the host runs its events there and returns true to
    // end the wait, which then fails as cancelled. Empty: waits run to their timeout.
    virtual void SetWaitHook(std::function<bool()> hook) = 0;
    // Raised as an upload goes on and once more with the whole size at the end: bytes done so
    // far, bytes in the whole file (the handler only reads them).
    using ProgressHandler = std::function<void(int64_t& currentBytes, int64_t& totalBytes)>;
    virtual void SetProgressHandler(ProgressHandler handler) = 0;
    virtual const ProgressHandler& GetProgressHandler() const noexcept = 0;
    // Run by an upload between its chunks, before the progress event. Empty: none.
    virtual void SetYieldHook(std::function<void()> hook) = 0;

    // Closes a session already open, connects, checks the server's identity and logs in.
    // False with the last error. Blocks for the connect and login timeouts.
    virtual bool OpenConnection(const SessionConfig& config) = 0;
    // How the last open secured the connection; also set after a failed one.
    virtual const Trust& TrustOutcome() const = 0;
    // What the last successful open taught (a pin on first use, a stricter mode): to keep.
    virtual std::vector<TrustChange> Learnt() const = 0;
    // The lines ftpcourier-ctl check prints about the server's identity. LOGGEDIN: the login
    // passed; LEARN: what it taught is kept (check --trust).
    virtual std::vector<std::string> TrustLines(bool loggedIn, bool learn) const = 0;
    // True when the last open failed because the server refused the login.
    virtual bool LoginRefused() const = 0;
    virtual void CloseConnection() = 0;
    virtual bool IsConnected() const = 0;
    // A round trip now; a connection found gone may be reopened once. False: it is gone.
    virtual bool CheckConnection() = 0;
    virtual std::string GetLastErrorMessage() const = 0;
    // The server's last reply on one line (FTP); empty where the protocol has none.
    virtual std::string LastServerReply() const = 0;

    // Enters DIRECTORY, creating its missing levels one at a time; empty: the server's root
    // (FTP) or the login folder (SFTP). False (the last error says why) when it cannot; the
    // session then stays where it was.
    virtual bool EnterFolder(const std::string& directory) = 0;
    // Enters DIRECTORY without creating anything.
    virtual bool SetFolder(const std::string& directory) = 0;
    // After SetFolder failed: true when DIRECTORY is not there at all (not refused).
    virtual bool FolderMissing(const std::string& directory) = 0;

    // The atomic upload: LOCALPATH goes to a partial name beside REMOTENAME, its size is
    // checked, then it is renamed; a cut upload of the same unchanged file resumes.
    virtual Delivery DeliverFile(const std::string& localPath, const std::string& remoteName) = 0;
    // Seeds the record of a cut transfer as a journal read after a restart knows it.
    virtual void ExpectPartial(const std::string& remoteName, int64_t localSize,
                               int64_t localModifiedNs) = 0;
    // The byte the last DeliverFile resumed at; 0 when it started from the beginning.
    virtual int64_t LastResumeOffset() const = 0;
    // Deletes the partial file of REMOTENAME (of a pair given up), now or before the next
    // delivery; never blocks for a reconnect.
    virtual void DiscardPartial(const std::string& remoteName) = 0;
    // Of the bytes handed over so far, those the server has not acknowledged yet.
    virtual int64_t UnacknowledgedBytes() const = 0;

    // A plain upload under the final name (the check's probe file).
    virtual bool UploadFile(const std::string& localPath, const std::string& remoteName) = 0;
    // Size of REMOTENAME in the entered folder; -1 when it is not there, -2 when the search
    // failed.
    virtual int64_t FileSize(const std::string& remoteName) = 0;
    virtual bool DeleteFile(const std::string& remoteName) = 0;
    // The entries of the entered folder that match FILTER (wildcards; empty: all), "." and
    // ".." left out. False with the last error; ENTRIES then holds what was read.
    virtual bool List(const std::string& filter, std::vector<Entry>& entries) = 0;

    // The FTP client under this session, for tests that drive it directly; null for SFTP.
    virtual ftp::Client* FtpClient() { return nullptr; }
};

// A new session for PROTOCOL, closed: FTP passive and binary, SFTP as the library makes it.
// Each call makes another, independent session.
std::unique_ptr<Session> MakeSession(store::Protocol protocol);

// The configured FOLDER ("PatH") as the server line and check show it: an empty one is the
// server's root "/" over FTP and the login folder "~" over SFTP; any other as it is.
std::string FolderText(store::Protocol protocol, const std::string& folder);

// Why the local file at PATH (as the file system names it) cannot be sent; empty when it can.
std::string WhyNotSendable(const std::string& path);

}  // namespace transfer
