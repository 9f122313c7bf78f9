#pragma once
// One SFTP session over SSH: connect with a bounded wait, check the host key against a pin,
// log in (identity file first, then the password), enter or create the folder, deliver files
// atomically with resume, list, idle check, close. Every network wait polls a non-blocking
// session and calls the host's wait hook in between, so a stop order ends it at once. The SSH
// library's types stay inside the library. Blocks for the network; one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sftp/Result.h"

namespace sftp {

// Called before every reply awaited (each write of an upload), and at least every 50 ms
// while a wait blocks or data keeps moving: the host may run its events there (it keeps
// that cheap by running them only when some milliseconds have passed) and returns true to end the
// wait at once (Cancelled), and every later wait while it says so.
using WaitHook = std::function<bool()>;

struct Timeouts {
    int resolveMs = 15000;  // a host name to its addresses
    int connectMs = 15000;  // the TCP connect
    int replyMs = 30000;    // any other wait without progress (handshake, login, a reply)
};

struct OpenOptions {
    std::string host;
    uint16_t port = 22;  // 0 means 22
    std::string user;
    std::string password;      // tried after the identity file; empty: not tried
    std::string identityFile;  // a private key, tried first; empty: none
    // The pinned host key as OpenSSH prints it ("SHA256:" and unpadded base64); empty: none.
    std::string hostKeyPin;
    // Without a pin: log in and report the key (FirstUse) so the caller can pin it; false:
    // refuse before the login (HostKeyUnknown), the key still reported.
    bool trustNewKey = true;
    Timeouts timeouts;
};

enum class HostKeyTrust {
    Unchecked,  // no handshake got that far
    Pinned,     // the pinned key
    FirstUse,   // no pin: accepted (or refused with HostKeyUnknown), for the caller to pin
    Mismatch,   // another key than the pinned one: refused before the login
};

struct HostKey {
    std::string fingerprint;  // "SHA256:..." as OpenSSH prints it
    std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    HostKeyTrust trust = HostKeyTrust::Unchecked;
};

struct Entry {
    std::string name;
    int64_t size = 0;
    int64_t modified = 0;  // seconds since 1970
    bool folder = false;
};

// What became of a delivery (as for FTP).
enum class DeliveryResult {
    Delivered,      // on the server, whole, under its final name
    Transient,      // the connection, a timeout, a server failure, a size that did not match
    Refused,        // no such path, permission denied, or an existing file it cannot replace
    LocalChanged,   // the local file changed while it was sent: nothing final was written
    LocalUnusable,  // the local file cannot be sent: missing, unreadable, not a regular file
};

// Bytes of the file on the server so far, and its whole size.
using Progress = std::function<void(int64_t done, int64_t total)>;

class Session {
  public:
    Session();
    ~Session();  // closes what is open, without waiting for the server
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setWaitHook(WaitHook hook);

    // Closes a session already open, connects, checks the host key, logs in and starts
    // SFTP. The host key is known from the handshake on, also when the open fails.
    Result open(const OpenOptions& options);
    const HostKey& hostKey() const;
    bool isOpen() const;
    // Whether the server offers posix-rename@openssh.com (replacing a file in one step).
    bool replacesInOneStep() const;

    // Makes PATH (relative to the login folder, or absolute) the folder that names are
    // relative to, creating its missing levels one at a time. Refused when a level cannot be
    // made or is not a folder.
    Result enterFolder(const std::string& path);
    // The entered folder, absolute as the server spells it; empty before enterFolder.
    const std::string& folder() const;

    // Sends LOCAL to PartialName(REMOTE), checks its size with a stat, then renames it to
    // REMOTE: in one step over an existing file where the server offers
    // posix-rename@openssh.com, else never over an existing file (Refused). After a cut, the
    // next delivery of the same unchanged local file resumes the partial file from its size.
    // The partial file is deleted after every other failure. lastError() tells why it failed.
    DeliveryResult deliver(const std::string& local, const std::string& remote,
                           const Progress& progress = {});
    // Seeds the record of a cut delivery, as a journal read after a restart knows it: the
    // next deliver of REMOTE resumes when the local file still has LOCALSIZE bytes and
    // LOCALMODIFIEDNS (st_mtim, ns since 1970).
    void expectPartial(const std::string& remote, int64_t localSize, int64_t localModifiedNs);
    // The byte the last deliver resumed at; 0 when it started from the beginning.
    int64_t lastResumeOffset() const;
    // The last failure's text ("OPERATION: WHY"); empty after a success.
    const std::string& lastError() const;
    // How the last deliver failed: WHY as the library classes it (its text says what failed,
    // without the upload's name), DONE the bytes the server had acknowledged (from the resume
    // offset on), TOTAL the local file's size. WHY is Success after a delivery.
    struct Failure {
        Result why;
        int64_t done = 0, total = 0;
    };
    const Failure& lastFailure() const;

    // The entries of FOLDER (empty: the entered folder), "." and ".." left out.
    Result list(const std::string& folder, std::vector<Entry>& entries);
    // Deletes the file NAME (relative to the entered folder).
    Result remove(const std::string& name);
    // A round trip on an idle session: fails when the connection is gone.
    Result check();
    // Ends the session, with a bounded goodbye to the server when it is still there.
    void close();

    // "NAME.ftpcourier-part", or "ftpcourier-part-" and 16 hex digits of a hash of the name
    // where that would be longer than 255 bytes, in the folder of REMOTE.
    static std::string PartialName(const std::string& remote);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sftp
