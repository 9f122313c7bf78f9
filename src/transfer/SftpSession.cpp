// The seam over the SFTP library: the program's delivery, listing and trust over SSH.
#include "SftpSession.h"

#include <ctime>
#include <optional>

#include "DeliveryOf.h"
#include "base/SizeText.h"
#include "ftp/ErrorText.h"
#include "ftp/HidePassword.h"
#include "ftp/ListParser.h"
#include "store/Keys.h"
#include "store/Text.h"

namespace transfer {

namespace {

constexpr uint32_t kNoSuchFile = 2;  // SSH_FX_NO_SUCH_FILE

// The FTP client's words for what went wrong, where SFTP has the same failure; none for the
// failures of SSH's own (the handshake, the host key, the login), which keep their text.
std::optional<ftp::ErrorKind> FtpKindOf(sftp::ErrorKind kind) {
    switch (kind) {
        case sftp::ErrorKind::NameNotResolved:
            return ftp::ErrorKind::NameNotResolved;
        case sftp::ErrorKind::CannotConnect:
            return ftp::ErrorKind::CannotConnect;
        case sftp::ErrorKind::Timeout:
            return ftp::ErrorKind::Timeout;
        case sftp::ErrorKind::Cancelled:
            return ftp::ErrorKind::Cancelled;
        case sftp::ErrorKind::ConnectionLost:
            return ftp::ErrorKind::ConnectionLost;
        case sftp::ErrorKind::Refused:
            return ftp::ErrorKind::Refused;
        case sftp::ErrorKind::SizeMismatch:
            return ftp::ErrorKind::SizeMismatch;
        case sftp::ErrorKind::NoSession:
            return ftp::ErrorKind::NoSession;
        case sftp::ErrorKind::Protocol:
            return ftp::ErrorKind::BadReply;
        default:
            return std::nullopt;
    }
}

// SECONDS since 1970 as a local "YYYY-MM-dd HH:mm:ss".
std::string LocalTimeText(int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return "1970-01-01 00:00:00";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

SftpSession::SftpSession() : session_(std::make_unique<sftp::Session>()) {}
SftpSession::~SftpSession() = default;

void SftpSession::SetWaitHook(std::function<bool()> hook) {
    session_->setWaitHook(std::move(hook));
}

void SftpSession::SetError(const std::string& text) {
    // A server's text may quote what it was sent.
    lastError_ = options_.password.empty() ? text : ftp::HidePassword(text, options_.password);
}

std::string SftpSession::Words(const sftp::Result& result, const std::string& doing) const {
    const std::string where =
        options_.host + ":" + std::to_string(options_.port ? options_.port : 22);
    if (const auto kind = FtpKindOf(result.kind))
        return ftp::ErrorMessage(*kind, where, doing, result.text);
    // A server's failure (a full disk, an I/O error) is no refusal: it may pass.
    if (result.kind == sftp::ErrorKind::Failure) {
        std::string text = "Server " + where + " failed";
        if (!doing.empty()) text += " " + doing;
        return text + ": " + result.text;
    }
    return sftp::Message("SFTP " + where + (doing.empty() ? "" : " " + doing), result);
}

bool SftpSession::Report(const sftp::Result& result, const std::string& operation) {
    if (result.ok()) {
        lastError_.clear();
        return true;
    }
    SetError(sftp::Message(operation, result));
    return false;
}

bool SftpSession::OpenConnection(const SessionConfig& config) {
    options_ = {};
    options_.host = config.server;
    options_.port = config.port;
    options_.user = config.user;
    options_.password = config.password;
    options_.identityFile = config.identityFile;
    options_.hostKeyPin = config.hostKeyPin;
    options_.trustNewKey = config.trustNewKey;
    folder_.clear();
    const sftp::Result r = session_->open(options_);
    opened_ = r.ok();
    loginRefused_ = r.kind == sftp::ErrorKind::LoginRefused;
    if (!opened_) SetError(Words(r, ""));
    const sftp::HostKey& key = session_->hostKey();
    trust_ = {};
    trust_.scheme = "SFTP";
    switch (key.trust) {
        case sftp::HostKeyTrust::Unchecked:
            break;
        case sftp::HostKeyTrust::Pinned:
            if (opened_) trust_.state = Security::HostKeyPinned;
            break;
        case sftp::HostKeyTrust::FirstUse:
            if (opened_) {
                trust_.state = Security::HostKeyPinnedNow;
            } else if (r.kind == sftp::ErrorKind::HostKeyUnknown) {
                trust_.state = Security::HostKeyRefused;
                trust_.rejected = true;
                trust_.failure = "new host key " + key.fingerprint + ", not pinned";
            }
            break;
        case sftp::HostKeyTrust::Mismatch:
            trust_.state = Security::HostKeyRefused;
            trust_.rejected = true;
            trust_.failure = store::EscapeControls(r.text, false);
            break;
    }
    if (opened_ && key.trust == sftp::HostKeyTrust::FirstUse) {
        // The key this login took is the one a reopen of this session must meet, before the
        // caller has written it to the store and a new attempt reads it from there.
        options_.hostKeyPin = key.fingerprint;
    }
    if (opened_) DiscardPending();
    return opened_;
}

std::vector<TrustChange> SftpSession::Learnt() const {
    const sftp::HostKey& key = session_->hostKey();
    if (!opened_ || key.trust != sftp::HostKeyTrust::FirstUse) return {};
    // Only once the login passed on that key: an impostor that refuses it must not become
    // the pin.
    return {{keys::kSshSection, keys::kHostKeyPin, key.fingerprint,
             "SFTP: trust on first use: pinned the host key of " + options_.host + ", " +
                 key.algorithm + " " + key.fingerprint}};
}

std::vector<std::string> SftpSession::TrustLines(bool loggedIn, bool learn) const {
    const sftp::HostKey& key = session_->hostKey();
    if (key.fingerprint.empty()) return {};
    std::string accepted;
    switch (key.trust) {
        case sftp::HostKeyTrust::Pinned:
            accepted = "pinned";
            break;
        case sftp::HostKeyTrust::FirstUse:
            if (loggedIn && learn) {
                accepted = "new; pinned now, as --trust asked";
            } else if (loggedIn) {
                accepted = "new, and not pinned";
            } else {
                accepted =
                    "new, and not pinned (check changes nothing); compare the "
                    "fingerprint above with the server's own (ssh-keygen -l -E sha256), "
                    "then trust it with ftpcourier-ctl configure --host-key-pin " +
                    key.fingerprint + " or ftpcourier-ctl check --trust";
            }
            break;
        case sftp::HostKeyTrust::Mismatch:
            accepted = "no: " + trust_.failure;
            break;
        case sftp::HostKeyTrust::Unchecked:
            accepted = "no";
            break;
    }
    return {"SFTP host key: " + key.algorithm + " " + key.fingerprint,
            "host key accepted: " + accepted};
}

void SftpSession::CloseConnection() {
    session_->close();
    opened_ = false;
}

bool SftpSession::IsConnected() const { return session_->isOpen(); }

bool SftpSession::CheckConnection() {
    if (session_->isOpen() && Report(session_->check(), "SFTP check")) return true;
    // Gone: one reopen, back into the folder.
    const std::string folder = folder_;
    const sftp::Result reopened = session_->open(options_);
    if (!reopened.ok()) {
        SetError(Words(reopened, ""));
        return false;
    }
    opened_ = true;
    return folder.empty() || EnterFolder(folder);
}

// No folder configured: the login folder, where relative names land.
bool SftpSession::EnterFolder(const std::string& directory) {
    const std::string path = directory.empty() ? "." : directory;
    if (!Report(session_->enterFolder(path), "Cannot enter remote folder " + path)) return false;
    folder_ = path;
    return true;
}

bool SftpSession::SetFolder(const std::string& directory) {
    const std::string path = directory.empty() ? "." : directory;
    std::vector<sftp::Entry> entries;
    // Only a folder that is there: entering it then creates nothing.
    if (!Report(session_->list(path, entries), "Cannot enter remote folder " + path)) return false;
    return EnterFolder(path);
}

bool SftpSession::FolderMissing(const std::string& directory) {
    std::vector<sftp::Entry> entries;
    const sftp::Result r = session_->list(directory.empty() ? "." : directory, entries);
    return r.kind == sftp::ErrorKind::Refused && r.status == kNoSuchFile;
}

Delivery SftpSession::DeliverFile(const std::string& localPath, const std::string& remoteName) {
    DiscardPending();
    const std::string remote = store::TrimSpaces(remoteName);
    const Delivery delivery = DeliveryOf(session_->deliver(
        store::TrimSpaces(localPath), remote, [this](int64_t done, int64_t total) {
            if (yield_) yield_();
            if (!progress_) return;
            int64_t current = done, whole = total;
            progress_(current, whole);
        }));
    if (delivery == Delivery::Delivered) {
        lastError_.clear();
    } else {
        SetError(DeliveryWords(remote));
    }
    return delivery;
}

std::string SftpSession::DeliveryWords(const std::string& remote) const {
    const sftp::Session::Failure& failure = session_->lastFailure();
    sftp::Result why = failure.why;
    const std::string doing = "sending " + remote;
    switch (why.kind) {
        case sftp::ErrorKind::LocalFile:
            return why.text;  // the local file's own words
        case sftp::ErrorKind::Refused:
        case sftp::ErrorKind::NoSession:
            return Words(sftp::Result{why.kind, why.status,
                                      why.kind == sftp::ErrorKind::Refused ? why.text : ""},
                         doing);
        case sftp::ErrorKind::ConnectionLost:
        case sftp::ErrorKind::Cancelled:
            why.text.clear();  // the kind says it all
            break;
        default:
            break;
    }
    return Words(why, doing + " (" + base::PartOfText(failure.done, failure.total) + " sent)");
}

void SftpSession::ExpectPartial(const std::string& remoteName, int64_t localSize,
                                int64_t localModifiedNs) {
    session_->expectPartial(store::TrimSpaces(remoteName), localSize, localModifiedNs);
}

int64_t SftpSession::LastResumeOffset() const { return session_->lastResumeOffset(); }

void SftpSession::DiscardPartial(const std::string& remoteName) {
    discard_.insert(sftp::Session::PartialName(store::TrimSpaces(remoteName)));
    if (session_->isOpen()) DiscardPending();
}

void SftpSession::DiscardPending() {
    if (!session_->isOpen()) return;
    for (auto it = discard_.begin(); it != discard_.end();) {
        const sftp::Result r = session_->remove(*it);
        // Gone already is as good as deleted; a lost connection tries again later.
        if (!r.ok() && r.kind != sftp::ErrorKind::Refused) return;
        it = discard_.erase(it);
    }
}

bool SftpSession::UploadFile(const std::string& localPath, const std::string& remoteName) {
    return DeliverFile(localPath, remoteName) == Delivery::Delivered;
}

int64_t SftpSession::FileSize(const std::string& remoteName) {
    std::vector<sftp::Entry> entries;
    if (!Report(session_->list({}, entries), "size of " + remoteName)) return -2;
    for (const sftp::Entry& e : entries) {
        if (e.name == remoteName && !e.folder) return e.size;
    }
    return -1;
}

bool SftpSession::DeleteFile(const std::string& remoteName) {
    return Report(session_->remove(remoteName), "delete " + remoteName);
}

bool SftpSession::List(const std::string& filter, std::vector<Entry>& entries) {
    std::vector<sftp::Entry> found;
    const bool ok = Report(session_->list({}, found), "list " + (folder_.empty() ? "." : folder_));
    for (const sftp::Entry& e : found) {
        if (!filter.empty() && !ftp::WildcardMatch(filter, e.name)) continue;
        entries.push_back({e.name, e.size, LocalTimeText(e.modified), e.folder});
    }
    return ok;
}

}  // namespace transfer
