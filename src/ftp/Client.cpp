#include "ftp/Client.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ControlConnection.h"
#include "Listing.h"
#include "LocalWriter.h"
#include "ReplyText.h"
#include "Session.h"
#include "Transfer.h"
#include "WholeFile.h"
#include "base/Clock.h"
#include "base/SizeText.h"
#include "base/Trap.h"
#include "ftp/ErrorText.h"
#include "ftp/LocalReader.h"
#include "ftp/LogSink.h"

namespace ftp {

namespace {

constexpr int32_t kChunk = 255;
constexpr size_t kMaxReplyText = 2047;   // the longest server reply a message holds
constexpr size_t kMaxFolderName = 1023;  // the longest folder GetFTPDirectory gives

// Runs BODY; a failure it throws is logged as its description followed by TAG, and
// FAILURE is returned instead.
template <typename R, typename F>
R Trapped(const char* tag, R failure, F&& body) {
    R result = failure;
    base::Trap([&] { result = body(); },
               [tag](const std::string& description) { ftp::Log(description + tag); });
    return result;
}

// TEXT without the spaces around it (only ' ', as names are typed).
std::string TrimSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

}  // namespace

Client::Client()
    : session_(std::make_unique<ftp::Session>()),
      delivery_(std::make_unique<ftp::Delivery>(
          *session_,
          ftp::DeliveryHost{
              .send = [this](ftp::LocalReader& in, ftp::Transfer& transfer,
                             int64_t done) { return SendFrom(in, transfer, done, in.size()); },
              .report = [this](const ftp::Result& result,
                               const std::string& operation) { ReportError(result, operation); },
              .fail = [this](std::string text) { lastErrorMessage_ = std::move(text); },
              .nowSeconds = [this] { return NowSeconds(); }})) {}

Client::~Client() = default;

const ftp::TlsOutcome& Client::TlsOutcome() const { return session_->tlsOutcome(); }

bool Client::LoginRefused() const { return session_->loginRefused(); }

void Client::SetWaitHook(std::function<bool()> hook) { session_->setWaitHook(std::move(hook)); }

int64_t Client::LastResumeOffset() const noexcept { return delivery_->lastResumeOffset(); }

bool Client::IsConnected() const noexcept { return session_->isOpen(); }

std::shared_ptr<DirList> Client::Directory() {
    if (!directory_) directory_ = std::make_shared<DirList>();
    return directory_;
}

std::string Client::GetLastErrorMessage() const { return lastErrorMessage_; }

std::string Client::LastServerReply() const { return session_->lastReply(); }

void Client::ReportError(const ftp::Result& result, const std::string& doing) {
    // A refusal ends with the server's reply, a TLS failure with what went wrong.
    const std::string detail =
        ftp::WithoutLineEnd(session_->hidePassword(result.text).substr(0, kMaxReplyText));
    lastErrorMessage_ = ftp::ErrorMessage(result.kind, session_->where(), doing, detail);
}

template <typename Call>
bool Client::Remote(const char* method, const std::string& doing, Call&& call) {
    return Trapped(method, false, [&] {
        const ftp::Result result = call();
        if (result.ok()) return true;
        ReportError(result, doing);
        return false;
    });
}

bool Client::OpenConnection(const std::string& server, const std::string& user,
                            const std::string& password, uint16_t port) {
    return Trapped("OpenConnection", false, [&] {
        delivery_->forgetServer();
        const ftp::Result result =
            session_->open(server, port, user, password, connectFlags_ == kPassive, tlsSettings_);
        if (result.ok()) return true;
        ReportError(result, "");
        // Refused, unreachable and timed out must not look alike: the words say which,
        // and where.
        if (!session_->openFailure().empty()) lastErrorMessage_ = session_->openFailure();
        return false;
    });
}

void Client::CloseConnection() {
    Trapped("CloseConnection", 0, [&] {
        // Closing the session also ends a transfer still running on it: its next call
        // fails cleanly.
        session_->close();
        return 0;
    });
}

bool Client::SimpleFTPPutFile(const std::string& localPath, const std::string& remoteName) {
    return Remote("SimpleFTPPutFile", "sending " + remoteName,
                  [&] { return ftp::PutWholeFile(*session_, localPath, remoteName, IsBinary()); });
}

bool Client::FTPUploadFile(const std::string& localPath, const std::string& remoteName) {
    return Trapped("FTPUploadFile", false, [&] {
        const std::string local = TrimSpaces(localPath);
        const std::string remote = TrimSpaces(remoteName);
        if (local.empty() || remote.empty()) return false;
        // The local file is opened before the remote one: STOR would otherwise replace a
        // good remote file with an empty one when the local file is missing.
        ftp::LocalReader in(local);
        ftp::Transfer transfer;  // aborted by its destructor unless finished
        ftp::Result result =
            transfer.start(*session_, remote, ftp::Transfer::Direction::Upload, IsBinary());
        if (!result.ok()) {
            ReportError(result, "starting to send " + remote);
            return false;
        }
        sendingName_ = remote;
        return SendFrom(in, transfer, 0, in.size()).ok();
    });
}

int64_t Client::UnacknowledgedBytes() const { return upload_ ? upload_->unacknowledged() : 0; }

ftp::Result Client::SendFrom(ftp::LocalReader& in, ftp::Transfer& transfer, int64_t done,
                             int64_t total) {
    char chunk[kChunk];
    ftp::Result result;
    // The progress handlers ask for the unacknowledged bytes of this transfer.
    struct UploadScope {
        ftp::Transfer*& current;
        ftp::Transfer* before;
        ~UploadScope() { current = before; }
    } scope{upload_, std::exchange(upload_, &transfer)};
    // Full chunks raise progress and the yield hook; the short last one does not.
    while (done < total) {
        const bool full = total - done >= kChunk;
        const auto n = static_cast<size_t>(full ? kChunk : total - done);
        in.read(chunk, n);
        if (result = transfer.write(chunk, n); !result.ok()) {
            ReportError(result, "sending " + sendingName_ + " (" + base::PartOfText(done, total) +
                                    " sent)");
            return result;
        }
        if (!full) break;
        if (yieldHook_) yieldHook_();
        done += kChunk;
        RaiseProgress(done, total);
    }
    RaiseProgress(total, total);
    if (result = transfer.finish(); !result.ok()) {
        ReportError(result,
                    "finishing " + sendingName_ + " (" + base::PartOfText(total, total) + " sent)");
    }
    return result;
}

void Client::DiscardPartial(const std::string& remoteName) {
    Trapped("DiscardPartial", 0, [&] {
        delivery_->discardPartial(TrimSpaces(remoteName));
        return 0;
    });
}

void Client::ExpectPartial(const std::string& remoteName, int64_t localSize,
                           int64_t localModifiedNs) {
    Trapped("ExpectPartial", 0, [&] {
        delivery_->expectPartial(TrimSpaces(remoteName), localSize, localModifiedNs);
        return 0;
    });
}

Client::Delivery Client::DeliverFile(const std::string& localPath, const std::string& remoteName) {
    return Trapped("DeliverFile", Delivery::Transient, [&] {
        sendingName_ = TrimSpaces(remoteName);
        return delivery_->deliver(TrimSpaces(localPath), sendingName_, IsBinary());
    });
}

bool Client::FTPDownloadFile(const std::string& localPath, const std::string& remoteName) {
    return Trapped("FTPDownloadFile", false, [&] {
        const std::string local = TrimSpaces(localPath);
        const std::string remote = TrimSpaces(remoteName);
        if (local.empty() || remote.empty()) return false;
        const int64_t total = GetFTPFileSize(remote);
        if (total <= 0) return false;
        ftp::Transfer transfer;  // aborted by its destructor unless finished
        ftp::Result result =
            transfer.start(*session_, remote, ftp::Transfer::Direction::Download, IsBinary());
        if (!result.ok()) {
            ReportError(result, "starting to receive " + remote);
            return false;
        }
        ftp::LocalWriter out(local);
        char chunk[kChunk];
        int64_t done = 0;
        // Reads one chunk and stores the bytes that came; false when the read failed or
        // the data ended short (the local file then holds only what arrived).
        const auto readChunk = [&](int64_t n) {
            const std::string operation =
                "receiving " + remote + " (" + base::PartOfText(done, total) + " received)";
            size_t got = 0;
            if (ftp::Result r = transfer.read(chunk, static_cast<size_t>(n), got); !r.ok()) {
                ReportError(r, operation);
                return false;
            }
            out.write(chunk, got);
            if (got < static_cast<size_t>(n)) {
                ReportError(ftp::Result::Failure(ftp::ErrorKind::ConnectionLost), operation);
                return false;
            }
            return true;
        };
        while (done < total) {
            const bool full = total - done >= kChunk;
            if (!readChunk(full ? kChunk : total - done)) return false;
            if (!full) break;
            if (yieldHook_) yieldHook_();
            done += kChunk;
            RaiseProgress(done, total);
        }
        out.close();
        RaiseProgress(total, total);
        if (result = transfer.finish(); result.ok()) return true;
        ReportError(result, "finishing " + remote);
        return false;
    });
}

bool Client::SimpleFTPGetFile(const std::string& localPath, const std::string& remoteName) {
    return Remote("SimpleFTPGetFile", "receiving " + remoteName,
                  [&] { return ftp::GetWholeFile(*session_, remoteName, localPath, IsBinary()); });
}

bool Client::RenameFTPFile(const std::string& existingName, const std::string& newName) {
    return Remote("RenameFTPFile", "renaming " + existingName + " to " + newName,
                  [&] { return session_->rename(existingName, newName); });
}

bool Client::CreateFTPDirectory(const std::string& directory) {
    return Remote("CreateFTPDirectory", "creating folder " + directory,
                  [&] { return session_->makeDirectory(directory); });
}

bool Client::RemoveFTPDirectory(const std::string& directory) {
    return Remote("RemoveFTPDirectory", "removing folder " + directory,
                  [&] { return session_->removeDirectory(directory); });
}

bool Client::DeleteFTPFile(const std::string& remoteName) {
    return Remote("DeleteFTPFile", "deleting " + remoteName,
                  [&] { return session_->deleteFile(remoteName); });
}

std::string Client::GetFTPDirectory() {
    return Trapped("GetFTPDirectory", std::string(), [&] {
        std::string folder;
        ftp::Result result = session_->currentDirectory(folder);
        if (result.ok() && folder.size() > kMaxFolderName) {
            result = ftp::Result::Failure(ftp::ErrorKind::FolderNameTooLong);
        }
        if (result.ok()) return folder.substr(0, folder.find('\0'));
        ReportError(result, "reading the current folder");
        return std::string();
    });
}

bool Client::EnterFolder(const std::string& directory) {
    return Trapped("EnterFolder", false, [&] {
        ftp::Result result = session_->changeDirectory(directory);
        if (result.ok()) return true;
        ftp::Result refusal = result;
        if (result.refused()) {
            // Refused: most likely missing. Each level from the top; a level that exists
            // refuses its MKD, and the deepest refusal is the one that explains a failure.
            for (const std::string& level : FolderLevels(directory)) {
                const ftp::Result made = session_->makeDirectory(level);
                if (!made.ok() && !made.refused()) {
                    result = made;
                    break;
                }
                if (!made.ok()) refusal = made;
            }
            if (result.refused()) {
                result = session_->changeDirectory(directory);
                if (result.ok()) return true;
            }
        }
        if (result.refused()) {
            lastErrorMessage_ =
                "Cannot enter remote folder " + directory + ": " +
                ftp::WithoutLineEnd(session_->hidePassword(refusal.text).substr(0, kMaxReplyText));
        } else {
            ReportError(result, "entering folder " + directory);
        }
        return false;
    });
}

std::vector<std::string> Client::FolderLevels(const std::string& directory) {
    std::vector<std::string> levels;
    const bool absolute = !directory.empty() && directory[0] == '/';
    std::string level = absolute ? "/" : "";
    size_t at = absolute ? 1 : 0;
    while (at < directory.size()) {
        const size_t end = std::min(directory.find('/', at), directory.size());
        if (end > at) {
            if (!level.empty() && level.back() != '/') level += '/';
            level += directory.substr(at, end - at);
            levels.push_back(level);
        }
        at = end + 1;
    }
    return levels;
}

bool Client::CheckConnection() {
    return Remote("CheckConnection", "checking the connection", [&] { return session_->check(); });
}

bool Client::SetFTPDirectory(const std::string& directory) {
    return Remote("SetFTPDirectory", "entering folder " + directory,
                  [&] { return session_->changeDirectory(directory); });
}

int64_t Client::GetFTPFileSize(const std::string& remoteName) {
    return Trapped("GetFTPFileSize", int64_t{0}, [&] {
        // Spaces become '?' in the name (not in the folders above it, which must match).
        std::string pattern = remoteName;
        const size_t nameStart = pattern.rfind('/') == std::string::npos ? 0 : pattern.rfind('/');
        for (size_t i = nameStart; i < pattern.size(); ++i) {
            if (pattern[i] == ' ') pattern[i] = '?';
        }
        ftp::Listing listing;
        const ftp::Result result = listing.fetch(*session_, pattern, NowSeconds());
        if (result.ok()) {
            return listing.entries().empty() ? int64_t{-1} : listing.entries()[0].countedSize();
        }
        ReportError(result, "listing " + remoteName);
        return int64_t{-2};
    });
}

std::shared_ptr<DirList> Client::GetDirectoryListing(const std::string& filter) {
    return Trapped("GetDirectoryListing", std::shared_ptr<DirList>(), [&] {
        directory_.reset();
        ftp::Listing listing;
        const ftp::Result result = listing.fetch(*session_, filter, NowSeconds());
        if (!result.ok())
            ReportError(result, filter.empty() ? "listing the folder" : "listing " + filter);
        if (!result.ok() || listing.entries().empty()) return std::shared_ptr<DirList>();
        for (const ftp::ListEntry& e : listing.entries()) Directory()->AddEntry(e);
        return directory_;
    });
}

int64_t Client::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clk::Now().time_since_epoch()).count();
}

void Client::SetTransferBinary() noexcept { transferType_ = kTransferBinary; }
void Client::SetModePassive() noexcept { connectFlags_ = kPassive; }

void Client::RaiseProgress(int64_t currentBytes, int64_t totalBytes) {
    if (progressHandler_) progressHandler_(currentBytes, totalBytes);
}

}  // namespace ftp
