#include "ftp/cFTP.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/Trap.h"
#include "ftp/ControlConnection.h"
#include "ftp/ErrorText.h"
#include "ftp/Listing.h"
#include "ftp/LocalReader.h"
#include "ftp/LocalWriter.h"
#include "ftp/LogSink.h"
#include "ftp/Transfer.h"
#include "ftp/WholeFile.h"

namespace {

constexpr int32_t kChunk = 255;
constexpr size_t kMaxReplyText = 2047;   // the longest server reply a message holds
constexpr size_t kMaxFolderName = 1023;  // the longest folder GetFTPDirectory gives
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr size_t kMaxEntryName = 259;

// The two forms of the temporary names; no final name may have either.
constexpr std::string_view kPartSuffix = ".ftpcourier-part";
constexpr std::string_view kPartPrefix = "ftpcourier-part-";
constexpr size_t kMaxNameBytes = 255;  // of one name in a folder, on most servers

// RemoteSize's answers other than a size.
constexpr int64_t kAbsent = -1;
constexpr int64_t kUnknown = -2;

// A listed size as the client counts sizes.
int64_t EntrySize(const ftp::ListEntry& e) {
    return static_cast<int64_t>(std::min<uint64_t>(e.size, std::numeric_limits<int64_t>::max()));
}

// Where the last part of a remote path begins.
size_t NameStart(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// Why REMOTE cannot be a final name; empty when it can.
std::string Unsendable(const std::string& remote) {
    if (remote.empty()) return "Remote name is empty";
    if (ftp::HasControlCharacters(remote)) return "Remote name holds CR, LF or NUL";
    const std::string_view name = std::string_view(remote).substr(NameStart(remote));
    if (name.ends_with(kPartSuffix) || name.starts_with(kPartPrefix)) {
        // Such a name could be another pair's temporary file, and be replaced by it.
        return "Remote name " + remote + " has the form of the program's temporary files (" +
               std::string(kPartPrefix) + "... or ..." + std::string(kPartSuffix) + ")";
    }
    return {};
}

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

// TEXT without the line ends of a server reply at its end.
std::string TrimLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Listing times count 100 ns since 1601-01-01 00:00 UTC; 0 where the server gave none.
constexpr uint64_t kUnixTo1601Seconds = 11644473600ull;

uint64_t TicksSince1601(const ftp::ListEntry& e) {
    if (!e.hasTime) return 0;
    std::tm tm{};
    tm.tm_year = e.year - 1900;
    tm.tm_mon = e.month - 1;
    tm.tm_mday = e.day;
    tm.tm_hour = e.hour;
    tm.tm_min = e.minute;
    tm.tm_sec = e.second;
    tm.tm_isdst = -1;
    // LIST times are the server's wall clock, taken as our local time, so that showing
    // them in local time gives back what the server printed.
    const time_t t = e.timeIsUtc ? timegm(&tm) : mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < -static_cast<time_t>(kUnixTo1601Seconds)) return 0;
    return (static_cast<uint64_t>(t) + kUnixTo1601Seconds) * 10000000ull;
}

// A listing time as a local date: days since 1899-12-30.
double TicksToDate(uint64_t ticks) {
    const time_t t = static_cast<time_t>(static_cast<int64_t>(ticks / 10000000ull) -
                                         static_cast<int64_t>(kUnixTo1601Seconds));
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0.0;  // no local time for it: the zero date
    const double localTime =
        static_cast<double>(static_cast<int64_t>(ticks) + local.tm_gmtoff * 10000000LL);
    return localTime / 10000.0 / 86400000.0 - 109205.0;
}

// The name as a listing item holds it: up to a NUL, at most 259 bytes.
std::string ItemName(const std::string& name) {
    return name.substr(0, std::min({name.find('\0'), name.size(), kMaxEntryName}));
}

}  // namespace

cFTP::cFTP() = default;
cFTP::~cFTP() = default;

std::shared_ptr<cDirList> cFTP::Directory() {
    if (!mDirectory) mDirectory = std::make_shared<cDirList>();
    return mDirectory;
}

std::string cFTP::GetLastErrorMessage() const { return mLastErrorMessage; }

std::string cFTP::LastServerReply() const { return mSession.lastReply(); }

void cFTP::ReportError(const ftp::Result& result, const std::string& operation) {
    if (result.refused()) {
        mLastErrorMessage = mSession.hidePassword(result.text).substr(0, kMaxReplyText);
        return;
    }
    // A TLS failure says what went wrong after the table's words.
    mLastErrorMessage =
        ftp::ErrorMessage(operation, result.kind, mSession.hidePassword(result.text));
}

template <typename Call>
bool cFTP::Remote(const char* method, const char* operation, Call&& call) {
    return Trapped(method, false, [&] {
        const ftp::Result result = call();
        if (result.ok()) return true;
        ReportError(result, operation);
        return false;
    });
}

bool cFTP::OpenConnection(const std::string& sServer, const std::string& sUser,
                          const std::string& sPassword, uint16_t port) {
    return Trapped("OpenConnection", false, [&] {
        mNoRename = false;
        mSizeUnreadable = false;
        const ftp::Result result =
            mSession.open(sServer, port, sUser, sPassword, mConnectFlags == kPassive, mTlsSettings);
        if (result.ok()) return true;
        ReportError(result, "InternetConnect");
        // Refused, unreachable and timed out must not look alike: the words say which,
        // and where. The code stays in the log of the trap and in the result.
        if (!mSession.openFailure().empty()) mLastErrorMessage = mSession.openFailure() + "\r\n";
        return false;
    });
}

void cFTP::CloseConnection() {
    Trapped("CloseConnection", 0, [&] {
        // Closing the session also ends a transfer still running on it: its next call
        // fails cleanly.
        mSession.close();
        return 0;
    });
}

bool cFTP::SimpleFTPPutFile(const std::string& localPath, const std::string& remoteName) {
    return Remote("SimpleFTPPutFile", "SimpleFtpPutFile",
                  [&] { return ftp::PutWholeFile(mSession, localPath, remoteName, IsBinary()); });
}

bool cFTP::FTPUploadFile(const std::string& localPath, const std::string& remoteName) {
    return Trapped("FTPUploadFile", false, [&] {
        const std::string local = TrimSpaces(localPath);
        const std::string remote = TrimSpaces(remoteName);
        if (local.empty() || remote.empty()) return false;
        // The local file is opened before the remote one: STOR would otherwise replace a
        // good remote file with an empty one when the local file is missing.
        ftp::LocalReader in(local);
        ftp::Transfer transfer;  // aborted by its destructor unless finished
        ftp::Result result =
            transfer.start(mSession, remote, ftp::Transfer::Direction::Upload, IsBinary());
        if (!result.ok()) {
            ReportError(result, "FtpOpenFile:PutFile");
            return false;
        }
        return SendFrom(in, transfer, 0, in.size()).ok();
    });
}

int64_t cFTP::UnacknowledgedBytes() const { return mUpload ? mUpload->unacknowledged() : 0; }

ftp::Result cFTP::SendFrom(ftp::LocalReader& in, ftp::Transfer& transfer, int64_t done,
                           int64_t total) {
    char chunk[kChunk];
    ftp::Result result;
    // The progress handlers ask for the unacknowledged bytes of this transfer.
    struct UploadScope {
        ftp::Transfer*& current;
        ftp::Transfer* before;
        ~UploadScope() { current = before; }
    } scope{mUpload, std::exchange(mUpload, &transfer)};
    while (total - done >= kChunk) {
        in.read(chunk, kChunk);
        if (result = transfer.write(chunk, kChunk); !result.ok()) {
            ReportError(result, "InternetWriteFile");
            return result;
        }
        if (Yield) Yield();
        done += kChunk;
        RaiseProgress(done, total);
    }
    if (const auto rest = static_cast<size_t>(total - done); rest != 0) {
        in.read(chunk, rest);
        if (result = transfer.write(chunk, rest); !result.ok()) {
            ReportError(result, "InternetWriteFile2");
            return result;
        }
    }
    RaiseProgress(total, total);
    if (result = transfer.finish(); !result.ok()) ReportError(result, "InternetCloseHandle");
    return result;
}

std::string cFTP::PartialName(const std::string& remoteName) {
    const size_t nameStart = NameStart(remoteName);
    if (remoteName.size() - nameStart + kPartSuffix.size() <= kMaxNameBytes) {
        return remoteName + std::string(kPartSuffix);
    }
    // Too long for the suffix: a short name of its own, still in the final name's folder
    // (a rename cannot move a file to another one everywhere).
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (size_t i = nameStart; i < remoteName.size(); ++i) {
        hash = (hash ^ static_cast<unsigned char>(remoteName[i])) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return remoteName.substr(0, nameStart) + std::string(kPartPrefix) + hex;
}

cFTP::Delivery cFTP::Classify(const ftp::Result& result, bool fileStep) const {
    // 530 (not logged in) is the session's state, not the file's.
    const int reply = result.replyCode();
    return fileStep && reply / 100 == 5 && reply != 530 ? Delivery::Refused : Delivery::Transient;
}

ftp::Result cFTP::Store(ftp::LocalReader& in, const std::string& name, int64_t offset,
                        bool& started) {
    started = false;
    mLastResumeOffset = 0;
    ftp::Transfer transfer;  // aborted by its destructor unless finished
    ftp::Result result =
        transfer.start(mSession, name, ftp::Transfer::Direction::Upload, IsBinary(), offset);
    if (!result.ok() && offset > 0 && result.refused()) {
        offset = 0;  // REST or the resumed STOR refused: start over
        result = transfer.start(mSession, name, ftp::Transfer::Direction::Upload, IsBinary());
    }
    if (!result.ok()) {
        ReportError(result, "FtpOpenFile:PutFile");
        return result;
    }
    started = true;
    mLastResumeOffset = offset;
    in.seek(offset);
    return SendFrom(in, transfer, offset, in.size());
}

ftp::Result cFTP::RemoteSize(const std::string& name, int64_t& size) {
    size = kUnknown;
    if (mSession.hasSize()) {
        ftp::Result result = mSession.fileSize(name, size);
        if (result.ok() || !result.refused()) return result;
        size = kUnknown;  // refused: missing, or not told this way; the listing says which
    }
    if (mSession.hasMlst()) {
        ftp::ListEntry entry;
        if (ftp::Result result = mSession.fileFacts(name, entry); result.ok()) {
            size = entry.isDirectory ? kUnknown : EntrySize(entry);
            return result;
        } else if (!result.refused() && result.kind != ftp::ErrorKind::BadReply) {
            return result;  // the connection
        }
    }
    ftp::Listing listing;
    ftp::Result result = listing.fetch(mSession, name, NowSeconds());
    if (result.refused()) return ftp::Result::Success();
    if (!result.ok()) return result;
    // The name as a pattern may match others ('*', '?'): only its own entry counts.
    size = kAbsent;
    const std::string_view own = std::string_view(name).substr(NameStart(name));
    for (const ftp::ListEntry& e : listing.entries()) {
        if (e.name != own) continue;
        size = e.isDirectory ? kUnknown : EntrySize(e);
    }
    return ftp::Result::Success();
}

ftp::Result cFTP::CheckSize(const std::string& name, int64_t size) {
    if (!IsBinary()) return ftp::Result::Success();  // line ends may change the count
    int64_t there = kUnknown;
    if (ftp::Result result = RemoteSize(name, there); !result.ok()) {
        ReportError(result, "FtpGetFileSize");
        return result;
    }
    if (there == size) return ftp::Result::Success();
    if (there == kUnknown) {
        if (!std::exchange(mSizeUnreadable, true)) {
            ftp::Log("Server tells no file sizes (neither SIZE nor a listing of " + name +
                     "): cannot verify sizes on this server");
        }
        return ftp::Result::Success();
    }
    mLastErrorMessage =
        "Size check failed: " + name +
        (there == kAbsent ? std::string(" is not on the server")
                          : " holds " + std::to_string(there) + " bytes on the server") +
        ", the file " + std::to_string(size);
    return ftp::Result::Failure(ftp::ErrorKind::SizeMismatch);
}

void cFTP::DeleteOwnFile(const std::string& name) {
    // A refusal usually means it is not there; a down connection must not be reopened
    // here. Then it is tried again before the next delivery.
    if (!mSession.connectionUp() || !mSession.deleteFile(name).ok()) {
        if (!mSession.connectionUp()) mStalePartials.push_back(name);
    }
}

void cFTP::DiscardPartial(const std::string& remoteName) {
    Trapped("DiscardPartial", 0, [&] {
        const std::string partial = PartialName(TrimSpaces(remoteName));
        if (mCutPartial.name == partial) mCutPartial = {};
        DeleteOwnFile(partial);
        return 0;
    });
}

void cFTP::ExpectPartial(const std::string& remoteName, int64_t localSize,
                         int64_t localModifiedNs) {
    Trapped("ExpectPartial", 0, [&] {
        mCutPartial = {PartialName(TrimSpaces(remoteName)), localSize, localModifiedNs};
        return 0;
    });
}

void cFTP::DeleteStalePartials() {
    while (!mStalePartials.empty() && mSession.connectionUp()) {
        const ftp::Result result = mSession.deleteFile(mStalePartials.back());
        if (!result.ok() && !result.refused()) return;  // the connection again
        mStalePartials.pop_back();
    }
}

cFTP::Delivery cFTP::DeliverDirectly(ftp::LocalReader& in, const std::string& local,
                                     const std::string& remote) {
    // What this program wrote under a final name and gave up goes before the name is
    // looked at: otherwise it would look like someone else's file.
    if (!mStalePartials.empty() && !mSession.connectionUp()) {
        if (const ftp::Result result = mSession.check(); !result.ok()) {
            ReportError(result, "CheckConnection");
            return Delivery::Transient;
        }
    }
    DeleteStalePartials();
    int64_t there = kUnknown;
    if (const ftp::Result result = RemoteSize(remote, there); !result.ok()) {
        ReportError(result, "FtpGetFileSize");
        return Delivery::Transient;
    }
    if (there != kAbsent) {
        // A STOR over it would leave a part of the new file in its place after a cut.
        mLastErrorMessage = there == kUnknown ? "Cannot tell whether " + remote +
                                                    " is on the server already, and the "
                                                    "server does not rename: not stored"
                                              : remote +
                                                    " is on the server already, and the "
                                                    "server does not rename: not stored over it";
        return there == kUnknown ? Delivery::Transient : Delivery::Refused;
    }
    bool started = false;
    Delivery delivery = Delivery::Delivered;
    try {
        if (const ftp::Result result = Store(in, remote, 0, started); !result.ok()) {
            delivery = Classify(result, true);
        } else if (!in.unchanged()) {
            mLastErrorMessage = "File changed while it was sent: " + local;
            delivery = Delivery::LocalChanged;
        } else if (!CheckSize(remote, in.size()).ok()) {
            delivery = Delivery::Transient;
        }
    } catch (const std::runtime_error& e) {
        mLastErrorMessage = e.what();
        delivery = in.unchanged() ? Delivery::Transient : Delivery::LocalChanged;
    }
    // The name was free: what is there now is this program's, and not the whole file.
    if (delivery != Delivery::Delivered && started) DeleteOwnFile(remote);
    return delivery;
}

cFTP::Delivery cFTP::Renamed(ftp::LocalReader& in, const std::string& local,
                             const std::string& partial, const std::string& remote) {
    bool sourceTaken = false;
    ftp::Result result = mSession.rename(partial, remote, &sourceTaken);
    if (result.ok()) return Delivery::Delivered;
    const int reply = result.replyCode();
    if (!sourceTaken && (reply == 500 || reply == 502 || reply == 550 || reply == 553)) {
        // The file was just stored and its size checked: a permanent refusal of its RNFR
        // means the server renames nothing. The only way left is the final name itself.
        mNoRename = true;
        ftp::Log(
            "Server does not rename (RNFR: " + TrimLineEnd(mSession.hidePassword(result.text)) +
            "): files are stored under their final names directly for this session");
        mSession.deleteFile(partial);
        in.seek(0);
        return DeliverDirectly(in, local, remote);
    }
    if (sourceTaken && (reply == 550 || reply == 553)) {
        // Servers that will not rename over an existing file: the old one goes, and only
        // when it is there, with our whole file waiting to take its place.
        int64_t there = kUnknown;
        if (RemoteSize(remote, there).ok() && there >= 0 && mSession.deleteFile(remote).ok()) {
            result = mSession.rename(partial, remote);
            if (result.ok()) return Delivery::Delivered;
        }
    }
    ReportError(result, "RenameFTPFile");
    // A server that took the RNFR renames: one odd reply to the RNTO says nothing more.
    if (sourceTaken && (reply == 500 || reply == 502)) return Delivery::Transient;
    return Classify(result, true);
}

cFTP::Delivery cFTP::DeliverFile(const std::string& localPath, const std::string& remoteName) {
    return Trapped("DeliverFile", Delivery::Transient, [&] {
        mLastResumeOffset = 0;
        const std::string local = TrimSpaces(localPath);
        const std::string remote = TrimSpaces(remoteName);
        if (const std::string why = Unsendable(remote); !why.empty()) {
            mLastErrorMessage = why;
            return Delivery::Refused;
        }
        std::unique_ptr<ftp::LocalReader> in;
        try {
            in = std::make_unique<ftp::LocalReader>(local);
        } catch (const std::runtime_error& e) {
            mLastErrorMessage = e.what();
            return Delivery::LocalUnusable;
        }
        DeleteStalePartials();
        if (mNoRename) return DeliverDirectly(*in, local, remote);

        const std::string partial = PartialName(remote);
        int64_t offset = 0;
        const bool canResume = mSession.hasRestStream() && mSession.hasSize() && IsBinary();
        if (canResume && mCutPartial.name == partial && mCutPartial.localSize == in->size() &&
            mCutPartial.localModifiedNs == in->modifiedNs()) {
            int64_t there = 0;
            const ftp::Result partialSize = mSession.fileSize(partial, there);
            if (partialSize.ok() && there <= in->size()) offset = there;
            int64_t final = -1;
            if (mCutPartial.renaming && partialSize.refused() &&
                mSession.fileSize(remote, final).ok() && final == in->size()) {
                // The rename went through before the cut: the file is there already.
                mCutPartial = {};
                return Delivery::Delivered;
            }
        }
        mCutPartial = {};
        // A failure after the server took the STOR leaves a partial file: kept for a resume
        // when the connection broke and the server can resume, else deleted.
        const auto failed = [&](const ftp::Result& result, bool fileStep, bool started) {
            const Delivery delivery = Classify(result, fileStep);
            if (started && canResume && delivery == Delivery::Transient && !result.refused() &&
                result.kind != ftp::ErrorKind::BadReply &&
                result.kind != ftp::ErrorKind::SizeMismatch) {
                mCutPartial = {partial, in->size(), in->modifiedNs()};
            } else if (started) {
                DiscardPartial(remote);
            }
            return delivery;
        };

        bool started = false;
        try {
            if (ftp::Result result = Store(*in, partial, offset, started); !result.ok()) {
                return failed(result, true, started);
            }
        } catch (const std::runtime_error& e) {
            // The file shrank or could not be read while it was sent.
            mLastErrorMessage = e.what();
            const bool changed = !in->unchanged();
            DiscardPartial(remote);
            return changed ? Delivery::LocalChanged : Delivery::Transient;
        }
        // The path must still name the file that was read, as it was: a new recording
        // renamed onto it is sent by the next attempt, never passed off by this one.
        if (!in->unchanged()) {
            DiscardPartial(remote);
            mLastErrorMessage = "File changed while it was sent: " + local;
            return Delivery::LocalChanged;
        }
        if (ftp::Result result = CheckSize(partial, in->size()); !result.ok()) {
            return failed(result, false, true);
        }
        const Delivery delivery = Renamed(*in, local, partial, remote);
        if (mNoRename) return delivery;  // the partial file is gone: sent directly instead
        if (delivery == Delivery::Transient && !mSession.connectionUp() && canResume) {
            // Cut around the rename: the partial file is whole, a resume sends nothing more,
            // and when it is gone, the rename was done.
            mCutPartial = {partial, in->size(), in->modifiedNs(), true};
        } else if (delivery != Delivery::Delivered) {
            DiscardPartial(remote);
        }
        return delivery;
    });
}

bool cFTP::FTPDownloadFile(const std::string& localPath, const std::string& remoteName) {
    return Trapped("FTPDownloadFile", false, [&] {
        const std::string local = TrimSpaces(localPath);
        const std::string remote = TrimSpaces(remoteName);
        if (local.empty() || remote.empty()) return false;
        const int64_t total = GetFTPFileSize(remote);
        if (total <= 0) return false;
        ftp::Transfer transfer;  // aborted by its destructor unless finished
        ftp::Result result =
            transfer.start(mSession, remote, ftp::Transfer::Direction::Download, IsBinary());
        if (!result.ok()) {
            ReportError(result, "FtpOpenFile:GetFile");
            return false;
        }
        ftp::LocalWriter out(local);
        char chunk[kChunk];
        int64_t done = 0;
        // Reads one chunk and stores the bytes that came; false when the read failed or
        // the data ended short (the local file then holds only what arrived).
        const auto readChunk = [&](int64_t n, const char* operation) {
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
        for (int64_t i = 0; i < total / kChunk; ++i) {
            if (!readChunk(kChunk, "InternetReadFile")) return false;
            if (Yield) Yield();
            done += kChunk;
            RaiseProgress(done, total);
        }
        if (const int64_t rest = total % kChunk; rest != 0) {
            if (!readChunk(rest, "InternetReadFile2")) return false;
        }
        out.close();
        RaiseProgress(total, total);
        if (result = transfer.finish(); result.ok()) return true;
        ReportError(result, "InternetCloseHandle");
        return false;
    });
}

bool cFTP::SimpleFTPGetFile(const std::string& localPath, const std::string& remoteName) {
    return Remote("SimpleFTPGetFile", "SimpleFtpGetFile",
                  [&] { return ftp::GetWholeFile(mSession, remoteName, localPath, IsBinary()); });
}

bool cFTP::RenameFTPFile(const std::string& existingName, const std::string& newName) {
    return Remote("RenameFTPFile", "RenameFTPFile",
                  [&] { return mSession.rename(existingName, newName); });
}

bool cFTP::CreateFTPDirectory(const std::string& directory) {
    return Remote("CreateFTPDirectory", "CreateFTPDirectory",
                  [&] { return mSession.makeDirectory(directory); });
}

bool cFTP::RemoveFTPDirectory(const std::string& directory) {
    return Remote("RemoveFTPDirectory", "RemoveFTPDirectory",
                  [&] { return mSession.removeDirectory(directory); });
}

bool cFTP::DeleteFTPFile(const std::string& remoteName) {
    return Remote("DeleteFTPFile", "DeleteFTPFile",
                  [&] { return mSession.deleteFile(remoteName); });
}

std::string cFTP::GetFTPDirectory() {
    return Trapped("GetFTPDirectory", std::string(), [&] {
        std::string folder;
        ftp::Result result = mSession.currentDirectory(folder);
        if (result.ok() && folder.size() > kMaxFolderName) {
            result = ftp::Result::Failure(ftp::ErrorKind::FolderNameTooLong);
        }
        if (result.ok()) return folder.substr(0, folder.find('\0'));
        ReportError(result, "FtpGetCurrentDirectory");
        return std::string();
    });
}

bool cFTP::EnterFolder(const std::string& directory) {
    return Trapped("EnterFolder", false, [&] {
        ftp::Result result = mSession.changeDirectory(directory);
        if (result.ok()) return true;
        ftp::Result refusal = result;
        if (result.refused()) {
            // Refused: most likely missing. Each level from the top; a level that exists
            // refuses its MKD, and the deepest refusal is the one that explains a failure.
            const bool absolute = !directory.empty() && directory[0] == '/';
            std::string level = absolute ? "/" : "";
            size_t at = absolute ? 1 : 0;
            while (at < directory.size()) {
                const size_t end = std::min(directory.find('/', at), directory.size());
                if (end > at) {
                    if (!level.empty() && level.back() != '/') level += '/';
                    level += directory.substr(at, end - at);
                    const ftp::Result made = mSession.makeDirectory(level);
                    if (!made.ok() && !made.refused()) {
                        result = made;
                        break;
                    }
                    if (!made.ok()) refusal = made;
                }
                at = end + 1;
            }
            if (result.refused()) {
                result = mSession.changeDirectory(directory);
                if (result.ok()) return true;
            }
        }
        ReportError(result.refused() ? refusal : result, "FtpSetCurrentDirectory");
        mLastErrorMessage =
            "Cannot enter remote folder " + directory + ": " + TrimLineEnd(mLastErrorMessage);
        return false;
    });
}

bool cFTP::CheckConnection() {
    return Remote("CheckConnection", "CheckConnection", [&] { return mSession.check(); });
}

bool cFTP::SetFTPDirectory(const std::string& directory) {
    return Remote("SetFTPDirectory", "FtpSetCurrentDirectory",
                  [&] { return mSession.changeDirectory(directory); });
}

int64_t cFTP::GetFTPFileSize(const std::string& remoteName) {
    return Trapped("GetFTPFileSize", int64_t{0}, [&] {
        // Spaces become '?' in the name (not in the folders above it, which must match).
        std::string pattern = remoteName;
        const size_t nameStart = pattern.rfind('/') == std::string::npos ? 0 : pattern.rfind('/');
        for (size_t i = nameStart; i < pattern.size(); ++i) {
            if (pattern[i] == ' ') pattern[i] = '?';
        }
        ftp::Listing listing;
        const ftp::Result result = listing.fetch(mSession, pattern, NowSeconds());
        if (result.ok()) {
            return listing.entries().empty() ? int64_t{-1} : EntrySize(listing.entries()[0]);
        }
        ReportError(result, "FtpFindFirstFile");
        return int64_t{-2};
    });
}

std::shared_ptr<cDirList> cFTP::GetDirectoryListing(const std::string& filter) {
    return Trapped("GetDirectoryListing", std::shared_ptr<cDirList>(), [&] {
        mDirectory.reset();
        ftp::Listing listing;
        const ftp::Result result = listing.fetch(mSession, filter, NowSeconds());
        if (!result.ok()) ReportError(result, "FtpFindFirstFile");
        if (!result.ok() || listing.entries().empty()) return std::shared_ptr<cDirList>();
        for (const ftp::ListEntry& e : listing.entries()) {
            const double never = TicksToDate(0);
            Directory()->Add(
                static_cast<int32_t>(e.isDirectory ? kAttributeDirectory : kAttributeNormal), never,
                never, TicksToDate(TicksSince1601(e)),
                static_cast<int32_t>(static_cast<uint32_t>(e.size)), ItemName(e.name),
                EntrySize(e));
        }
        return mDirectory;
    });
}

int64_t cFTP::NowSeconds() const {
    const auto now = Clock ? Clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void cFTP::SetTransferASCII() noexcept { mTransferType = kTransferAscii; }
void cFTP::SetTransferBinary() noexcept { mTransferType = kTransferBinary; }
void cFTP::SetModeActive() noexcept { mConnectFlags = 0; }
void cFTP::SetModePassive() noexcept { mConnectFlags = kPassive; }

void cFTP::RaiseProgress(int64_t currentBytes, int64_t totalBytes) {
    if (FileTransferProgress) FileTransferProgress(currentBytes, totalBytes);
}
