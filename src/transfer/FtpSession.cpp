// The seam over the FTP client: ftp::Client as it is, its TLS outcome in the seam's words.
#include "FtpSession.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "DeliveryOf.h"
#include "ftp/Client.h"
#include "ftp/LocalReader.h"
#include "ftp/OpenSession.h"
#include "ftp/TlsSettings.h"
#include "store/Keys.h"
#include "store/Text.h"

namespace transfer {

namespace {

// A listing date (days since 1899-12-30, local) as "YYYY-MM-dd HH:mm:ss".
std::string FormatListingDate(double date) {
    using namespace std::chrono;
    const auto totalSeconds = static_cast<long long>(std::llround(date * 86400.0));
    long long days = totalSeconds / 86400, seconds = totalSeconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const year_month_day ymd{sys_days{year{1899} / December / 30} + std::chrono::days{days}};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

// How the certificate was taken, or why not (see TrustLines).
std::string Acceptance(const ftp::TlsOutcome& tls, bool loggedIn, bool learn) {
    switch (tls.acceptance) {
        case ftp::TlsAcceptance::Verified:
            return "verified";
        case ftp::TlsAcceptance::Pinned:
            return "pinned";
        case ftp::TlsAcceptance::PinnedNow:
            if (!loggedIn) return "on first use, but not pinned: the login did not pass";
            if (learn) return "not verified; pinned now, as --trust asked";
            return "not verified, and not pinned (check changes nothing); compare the "
                   "fingerprint above with the server's own, then trust it with "
                   "ftpcourier-ctl configure --pin " +
                   ftp::ColonFingerprint(tls.fingerprint) + " or ftpcourier-ctl check --trust";
        case ftp::TlsAcceptance::Rejected:
        case ftp::TlsAcceptance::None:
            break;
    }
    return "no: " + store::EscapeControls(tls.failure, false);
}

}  // namespace

FtpSession::FtpSession() : client_(std::make_unique<ftp::Client>()) {
    client_->SetModePassive();
    // The companion's files are call recordings: in ASCII mode a server may rewrite their
    // line ends and corrupt them.
    client_->SetTransferBinary();
}

FtpSession::~FtpSession() = default;

void FtpSession::SetWaitHook(std::function<bool()> hook) { client_->SetWaitHook(std::move(hook)); }
void FtpSession::SetProgressHandler(ProgressHandler handler) {
    client_->SetProgressHandler(std::move(handler));
}
const Session::ProgressHandler& FtpSession::GetProgressHandler() const noexcept {
    return client_->GetProgressHandler();
}
void FtpSession::SetYieldHook(std::function<void()> hook) {
    client_->SetYieldHook(std::move(hook));
}

bool FtpSession::OpenConnection(const SessionConfig& config) {
    tlsMode_ = config.tlsMode;
    server_ = config.server;
    opened_ = ftp::OpenSession(*client_, {config.server, config.user, config.password, config.port,
                                          config.tlsMode, config.tlsCaFile, config.tlsPin});
    const ftp::TlsOutcome& tls = client_->TlsOutcome();
    trust_ = {};
    trust_.scheme = "TLS";
    trust_.version = tls.version;
    trust_.failure = tls.failure;
    trust_.rejected = tls.acceptance == ftp::TlsAcceptance::Rejected;
    if (trust_.rejected || (!opened_ && !tls.failure.empty())) {
        trust_.state = Security::TlsRefused;
    } else if (!opened_) {
        trust_.state = Security::Unknown;
    } else if (!tls.used) {
        trust_.state = Security::Plain;
        trust_.plainWarning = ftp::kPlainLoginWarning;
    } else {
        trust_.state = tls.acceptance == ftp::TlsAcceptance::Verified ? Security::TlsVerified
                                                                      : Security::TlsPinned;
    }
    return opened_;
}

const Trust& FtpSession::TrustOutcome() const { return trust_; }

std::vector<TrustChange> FtpSession::Learnt() const {
    const ftp::TlsOutcome& tls = client_->TlsOutcome();
    std::vector<TrustChange> changes;
    if (!opened_ || !tls.used) return changes;
    // Trust on first use, and only once the server took the login over that TLS session: an
    // impostor that refuses it must not become the pin.
    if (tls.acceptance == ftp::TlsAcceptance::PinnedNow) {
        changes.push_back({keys::kTlsSection, keys::kTlsPin, tls.fingerprint,
                           "TLS: pinned the certificate of " + server_ + " on first use, SHA-256 " +
                               ftp::ColonFingerprint(tls.fingerprint)});
    }
    // From now on a connection that TLS is stripped from is refused.
    if (ftp::ParseTlsMode(tlsMode_) == ftp::TlsMode::Auto) {
        changes.push_back({keys::kTlsSection, keys::kTlsMode, keys::kTlsModeRequire,
                           "TLS: " + server_ + " logged in over TLS; Mode set to Require"});
    }
    return changes;
}

std::vector<std::string> FtpSession::TrustLines(bool loggedIn, bool learn) const {
    const ftp::TlsOutcome& tls = client_->TlsOutcome();
    if (tls.fingerprint.empty()) {
        if (loggedIn && !tls.used) return {ftp::kPlainLoginWarning};
        return {};
    }
    return {"TLS: " + tls.version + ", " + tls.cipher,
            // The certificate's names are the server's text.
            "certificate subject: " + store::EscapeControls(tls.subject, false),
            "certificate issuer: " + store::EscapeControls(tls.issuer, false),
            "certificate valid: " + tls.validFrom + " to " + tls.validUntil,
            "certificate SHA-256: " + ftp::ColonFingerprint(tls.fingerprint),
            "certificate accepted: " + Acceptance(tls, loggedIn, learn)};
}

bool FtpSession::LoginRefused() const { return client_->LoginRefused(); }
void FtpSession::CloseConnection() { client_->CloseConnection(); }
bool FtpSession::IsConnected() const { return client_->IsConnected(); }
bool FtpSession::CheckConnection() { return client_->CheckConnection(); }
std::string FtpSession::GetLastErrorMessage() const { return client_->GetLastErrorMessage(); }
std::string FtpSession::LastServerReply() const { return client_->LastServerReply(); }

// No folder configured: the server's root.
bool FtpSession::EnterFolder(const std::string& directory) {
    return client_->EnterFolder(directory.empty() ? "/" : directory);
}
bool FtpSession::SetFolder(const std::string& directory) {
    return client_->SetFTPDirectory(directory.empty() ? "/" : directory);
}
bool FtpSession::FolderMissing(const std::string& directory) {
    // Not there at all: its name is not in the folder above.
    return client_->GetFTPFileSize(directory.empty() ? "/" : directory) == -1;
}

Delivery FtpSession::DeliverFile(const std::string& localPath, const std::string& remoteName) {
    return DeliveryOf(client_->DeliverFile(localPath, remoteName));
}
void FtpSession::ExpectPartial(const std::string& remoteName, int64_t localSize,
                               int64_t localModifiedNs) {
    client_->ExpectPartial(remoteName, localSize, localModifiedNs);
}
int64_t FtpSession::LastResumeOffset() const { return client_->LastResumeOffset(); }
void FtpSession::DiscardPartial(const std::string& remoteName) {
    client_->DiscardPartial(remoteName);
}
int64_t FtpSession::UnacknowledgedBytes() const { return client_->UnacknowledgedBytes(); }

bool FtpSession::UploadFile(const std::string& localPath, const std::string& remoteName) {
    return client_->FTPUploadFile(localPath, remoteName);
}
int64_t FtpSession::FileSize(const std::string& remoteName) {
    return client_->GetFTPFileSize(remoteName);
}
bool FtpSession::DeleteFile(const std::string& remoteName) {
    return client_->DeleteFTPFile(remoteName);
}

bool FtpSession::List(const std::string& filter, std::vector<Entry>& entries) {
    const auto listing = client_->GetDirectoryListing(filter);
    const std::string error = client_->GetLastErrorMessage();
    const auto items = listing ? listing : client_->Directory();
    for (const ftp::DirItem& item : *items) {
        // MLSD names the folder itself and its parent; they are no entries of it.
        if (item.Filename == "." || item.Filename == "..") continue;
        entries.push_back(
            {item.Filename, item.Size, FormatListingDate(item.LastWriteTime), item.Directory});
    }
    // Failed with no error: the listing stopped early.
    return listing || (error.empty() && items->Count() == 0);
}

std::string WhyNotSendable(const std::string& path) { return ftp::WhyNotSendable(path); }

}  // namespace transfer
