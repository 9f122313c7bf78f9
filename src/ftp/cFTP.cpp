#include "ftp/cFTP.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "ftp/ErrorText.h"
#include "ftp/FtpLayer.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

namespace {

constexpr int32_t kChunk = 255;
constexpr const char* kAgent = "Drovik FTP Client";
constexpr int64_t kMaxTransfer = 0x7fffffff;  // sizes and counts are 32-bit signed

// Runs BODY; a failure it throws is logged as its description followed by TAG, and
// FAILURE is returned instead.
template <typename R, typename F>
R Trapped(const char* tag, R failure, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        WriteLog(std::string(e.what()) + tag);
    } catch (...) {
        WriteLog(std::string("Unexpected failure") + tag);
    }
    return failure;
}

std::string Describe(const char* what, const std::string& path, int err) {
    return std::string(what) + ": " + path + " (" + std::strerror(err) + ")";
}

// The local side of a chunked upload: reads through a 64 KiB buffer, so each 255-byte
// chunk costs a copy, not a system call. Failures throw.
class LocalReader {
  public:
    explicit LocalReader(const std::string& path) : mPath(path) {
        mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd < 0) {
            throw std::runtime_error(
                Describe(errno == ENOENT ? "File not found" : "Cannot open file", path, errno));
        }
        struct stat st {};
        if (fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            throw std::runtime_error("Not a regular file: " + path);
        }
        mSize = st.st_size;
    }
    ~LocalReader() { close(); }
    LocalReader(const LocalReader&) = delete;
    LocalReader& operator=(const LocalReader&) = delete;

    int64_t size() const { return mSize; }

    void Read(char* out, size_t n) {
        while (n > 0) {
            if (mPos == mEnd) Refill();
            const size_t take = std::min(n, mEnd - mPos);
            std::memcpy(out, mBuffer + mPos, take);
            mPos += take;
            out += take;
            n -= take;
        }
    }

    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

  private:
    void Refill() {
        ssize_t got;
        do {
            got = ::read(mFd, mBuffer, sizeof mBuffer);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw std::runtime_error(Describe("Cannot read file", mPath, errno));
        if (got == 0) throw std::runtime_error("File shrank while it was sent: " + mPath);
        mPos = 0;
        mEnd = static_cast<size_t>(got);
    }

    std::string mPath;
    int mFd = -1;
    int64_t mSize = 0;
    char mBuffer[64 * 1024];
    size_t mPos = 0, mEnd = 0;
};

// The local side of a chunked download. Failures throw.
class LocalWriter {
  public:
    explicit LocalWriter(const std::string& path) : mPath(path) {
        mFile = std::fopen(path.c_str(), "wb");
        if (!mFile) throw std::runtime_error(Describe("Cannot write file", path, errno));
    }
    ~LocalWriter() {
        if (mFile) std::fclose(mFile);
    }
    LocalWriter(const LocalWriter&) = delete;
    LocalWriter& operator=(const LocalWriter&) = delete;

    void Write(const char* data, size_t n) {
        if (n > 0 && std::fwrite(data, 1, n, mFile) != n) {
            throw std::runtime_error(Describe("Cannot write file", mPath, errno));
        }
    }
    void close() {
        FILE* f = std::exchange(mFile, nullptr);
        if (f && std::fclose(f) != 0) {
            throw std::runtime_error(Describe("Cannot write file", mPath, errno));
        }
    }

  private:
    std::string mPath;
    FILE* mFile = nullptr;
};

// Aborts a remote file unless the transfer got to its regular end.
class RemoteFileGuard {
  public:
    explicit RemoteFileGuard(void* handle) : mHandle(handle) {}
    ~RemoteFileGuard() {
        if (mHandle) inet::FtpAbortFile(mHandle);
    }
    RemoteFileGuard(const RemoteFileGuard&) = delete;
    RemoteFileGuard& operator=(const RemoteFileGuard&) = delete;
    void release() { mHandle = nullptr; }

  private:
    void* mHandle;
};

// The configured port: "Pots", its leading number rounded half to even; 0 means 21.
uint16_t ConfiguredPort() {
    const std::string text = ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, 21);
    const double value = std::nearbyint(LeadingNumber(text));
    if (!(value >= -32768.0 && value <= 32767.0)) throw std::overflow_error("Overflow");
    return static_cast<uint16_t>(static_cast<int16_t>(value));
}

// A UTC file time (100 ns since 1601) as a local date: days since 1899-12-30.
double FileTimeToDate(uint64_t fileTime) {
    constexpr int64_t kUnixToFileTime = 11644473600LL;
    const time_t t =
        static_cast<time_t>(static_cast<int64_t>(fileTime / 10000000ull) - kUnixToFileTime);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0.0;  // no local time for it: the zero date
    const double localTime =
        static_cast<double>(static_cast<int64_t>(fileTime) + local.tm_gmtoff * 10000000LL);
    return localTime / 10000.0 / 86400000.0 - 109205.0;
}

}  // namespace

cFTP::cFTP() = default;
cFTP::~cFTP() = default;

std::shared_ptr<cDirList> cFTP::Directory() {
    if (!mDirectory) mDirectory = std::make_shared<cDirList>();
    return mDirectory;
}

std::string cFTP::GetLastErrorMessage() const { return mLastErrorMessage; }

void cFTP::ReportError(int32_t lErrorCode, const std::string& sOperation) {
    const char* table = inet::ErrorText(static_cast<uint32_t>(lErrorCode));
    const std::string text = table && std::strlen(table) < 256 ? table : "";
    mLastErrorMessage =
        sOperation + " error code: " + std::to_string(lErrorCode) + " Message: " + text;
    if (static_cast<uint32_t>(lErrorCode) == inet::kErrorExtended) {
        char buffer[2048];
        inet::DWORD length = sizeof buffer;
        inet::DWORD unused = 0;
        mLastErrorMessage = inet::InternetGetLastResponseInfoA(&unused, buffer, &length)
                                ? std::string(buffer, length)
                                : text;
    }
}

bool cFTP::OpenConnection(const std::string& sServer, const std::string& sUser,
                          const std::string& sPassword) {
    return Trapped("OpenConnection", false, [&] {
        if (mConnectionHandle) inet::InternetCloseHandle(mConnectionHandle);
        if (mSessionHandle) inet::InternetCloseHandle(mSessionHandle);
        mConnectionHandle = nullptr;
        mSessionHandle = nullptr;
        if (!inet::InternetAutodial(1, nullptr)) return false;
        mSessionHandle = inet::InternetOpenA(kAgent, 0, {}, {}, 0);
        if (!mSessionHandle) ReportError(inet::GetLastError(), "InternetOpen");
        const uint16_t port = ConfiguredPort();
        mConnectionHandle = inet::InternetConnectA(mSessionHandle, sServer, port, sUser, sPassword,
                                                   inet::kServiceFtp, mConnectFlags, 0);
        if (mConnectionHandle) return true;
        ReportError(inet::GetLastError(), "InternetConnect");
        return false;
    });
}

void cFTP::CloseConnection() {
    Trapped("CloseConnection", 0, [&] {
        // Closing the connection also ends a transfer still running on it: its next call
        // fails cleanly on the closed handle.
        if (mConnectionHandle) inet::InternetCloseHandle(mConnectionHandle);
        mConnectionHandle = nullptr;
        if (mSessionHandle) inet::InternetCloseHandle(mSessionHandle);
        mSessionHandle = nullptr;
        return 0;
    });
}

bool cFTP::SimpleFTPPutFile(const std::string& sLocal, const std::string& sRemote) {
    return Trapped("SimpleFTPPutFile", false, [&] {
        if (inet::FtpPutFileA(mConnectionHandle, sLocal, sRemote, mTransferType, 0)) return true;
        ReportError(inet::GetLastError(), "SimpleFtpPutFile");
        return false;
    });
}

bool cFTP::FTPUploadFile(const std::string& sLocal, const std::string& sRemote) {
    return Trapped("FTPUploadFile", false, [&] {
        const std::string local = TrimSpaces(sLocal);
        const std::string remote = TrimSpaces(sRemote);
        if (local.empty() || remote.empty()) return false;
        // The local file is opened before the remote one: STOR would otherwise replace a
        // good remote file with an empty one when the local file is missing.
        LocalReader in(local);
        if (in.size() > kMaxTransfer) {
            throw std::runtime_error("File too large for a transfer (2 GiB or more): " + local);
        }
        // The transfer works on its own copy of the handle: a call made from inside Yield
        // may replace mFileHandle, not this transfer's file.
        void* const file =
            inet::FtpOpenFileA(mConnectionHandle, remote, inet::kGenericWrite, mTransferType, 0);
        mFileHandle = file;
        if (!file) {
            ReportError(inet::GetLastError(), "FtpOpenFile:PutFile");
            return false;
        }
        RemoteFileGuard guard(file);
        const int32_t total = static_cast<int32_t>(in.size());
        const int32_t fullChunks = total / kChunk;
        char chunk[kChunk];
        int32_t done = 0;
        for (int32_t i = 0; i < fullChunks; ++i) {
            in.Read(chunk, kChunk);
            inet::DWORD written = 0;
            if (!inet::InternetWriteFile(file, chunk, kChunk, &written)) {
                ReportError(inet::GetLastError(), "InternetWriteFile");
                return false;
            }
            if (Yield) Yield();
            done += kChunk;
            RaiseProgress(done, total);
        }
        if (const int32_t rest = total % kChunk; rest != 0) {
            in.Read(chunk, static_cast<size_t>(rest));
            inet::DWORD written = 0;
            if (!inet::InternetWriteFile(file, chunk, static_cast<inet::DWORD>(rest), &written)) {
                ReportError(inet::GetLastError(), "InternetWriteFile2");
                return false;
            }
        }
        in.close();
        RaiseProgress(total, total);
        guard.release();
        return CloseRemoteFile(file);
    });
}

bool cFTP::FTPDownloadFile(const std::string& sLocal, const std::string& sRemote) {
    return Trapped("FTPDownloadFile", false, [&] {
        const std::string local = TrimSpaces(sLocal);
        const std::string remote = TrimSpaces(sRemote);
        if (local.empty() || remote.empty()) return false;
        const int32_t total = GetFTPFileSize(remote);
        if (total <= 0) return false;
        void* const file =
            inet::FtpOpenFileA(mConnectionHandle, remote, inet::kGenericRead, mTransferType, 0);
        mFileHandle = file;
        if (!file) {
            ReportError(inet::GetLastError(), "FtpOpenFile:GetFile");
            return false;
        }
        RemoteFileGuard guard(file);
        LocalWriter out(local);
        char chunk[kChunk];
        int32_t done = 0;
        // Reads one chunk and stores the bytes that came; false when the read failed or
        // the data ended short (the local file then holds only what arrived).
        const auto readChunk = [&](int32_t n, const char* operation) {
            inet::DWORD got = 0;
            if (!inet::InternetReadFile(file, chunk, static_cast<inet::DWORD>(n), &got)) {
                ReportError(inet::GetLastError(), operation);
                return false;
            }
            out.Write(chunk, got);
            if (got < static_cast<inet::DWORD>(n)) {
                ReportError(static_cast<int32_t>(inet::kErrorConnectionAborted), operation);
                return false;
            }
            return true;
        };
        for (int32_t i = 0; i < total / kChunk; ++i) {
            if (!readChunk(kChunk, "InternetReadFile")) return false;
            if (Yield) Yield();
            done += kChunk;
            RaiseProgress(done, total);
        }
        if (const int32_t rest = total % kChunk; rest != 0) {
            if (!readChunk(rest, "InternetReadFile2")) return false;
        }
        out.close();
        RaiseProgress(total, total);
        guard.release();
        return CloseRemoteFile(file);
    });
}

bool cFTP::SimpleFTPGetFile(const std::string& sLocal, const std::string& sRemote) {
    if (inet::FtpGetFileA(mConnectionHandle, sRemote, sLocal, 0, inet::kAttributeNormal,
                          mTransferType | inet::kFlagReload, 0)) {
        return true;
    }
    ReportError(inet::GetLastError(), "SimpleFtpGetFile");
    return false;
}

bool cFTP::RenameFTPFile(const std::string& sExisting, const std::string& sNewName) {
    return Trapped("RenameFTPFile", false, [&] {
        if (inet::FtpRenameFileA(mConnectionHandle, sExisting, sNewName)) return true;
        ReportError(inet::GetLastError(), "RenameFTPFile");
        return false;
    });
}

bool cFTP::CreateFTPDirectory(const std::string& sDirectory) {
    if (inet::FtpCreateDirectoryA(mConnectionHandle, sDirectory)) return true;
    ReportError(inet::GetLastError(), "CreateFTPDirectory");
    return false;
}

bool cFTP::RemoveFTPDirectory(const std::string& sDirectory) {
    if (inet::FtpRemoveDirectoryA(mConnectionHandle, sDirectory)) return true;
    ReportError(inet::GetLastError(), "RemoveFTPDirectory");
    return false;
}

bool cFTP::DeleteFTPFile(const std::string& sRemote) {
    if (inet::FtpDeleteFileA(mConnectionHandle, sRemote)) return true;
    ReportError(inet::GetLastError(), "DeleteFTPFile");
    return false;
}

std::string cFTP::GetFTPDirectory() {
    char buffer[1024] = {};
    inet::DWORD length = sizeof buffer;
    if (inet::FtpGetCurrentDirectoryA(mConnectionHandle, buffer, &length)) return buffer;
    ReportError(inet::GetLastError(), "FtpGetCurrentDirectory");
    return {};
}

bool cFTP::SetFTPDirectory(const std::string& sDir) {
    if (inet::FtpSetCurrentDirectoryA(mConnectionHandle, sDir)) return true;
    ReportError(inet::GetLastError(), "FtpSetCurrentDirectory");
    return false;
}

int32_t cFTP::GetFTPFileSize(const std::string& sFile) {
    return Trapped("GetFTPFileSize", int32_t{0}, [&] {
        // Spaces become '?' in the name (not in the folders above it, which must match).
        std::string pattern = sFile;
        const size_t nameStart = pattern.rfind('/') == std::string::npos ? 0 : pattern.rfind('/');
        for (size_t i = nameStart; i < pattern.size(); ++i) {
            if (pattern[i] == ' ') pattern[i] = '?';
        }
        inet::FindRecord record;
        void* find = inet::FtpFindFirstFileA(mConnectionHandle, pattern, &record, 0, 0);
        const auto code = inet::GetLastError();
        if (find) {
            inet::InternetCloseHandle(find);
            return static_cast<int32_t>(record.sizeLow);
        }
        if (code == inet::kErrorNoMoreFiles) return int32_t{-1};
        ReportError(static_cast<int32_t>(code), "FtpFindFirstFile");
        return int32_t{-2};
    });
}

std::shared_ptr<cDirList> cFTP::GetDirectoryListing(const std::string& sFilter) {
    return Trapped("GetDirectoryListing", std::shared_ptr<cDirList>(), [&] {
        mDirectory.reset();
        inet::FindRecord record;
        void* find = inet::FtpFindFirstFileA(mConnectionHandle, sFilter, &record, 0, 0);
        if (!find) {
            const auto code = inet::GetLastError();
            if (code != inet::kErrorNoMoreFiles) {
                ReportError(static_cast<int32_t>(code), "FtpFindFirstFile");
            }
            return std::shared_ptr<cDirList>();
        }
        // The search is closed however the loop ends.
        std::unique_ptr<void, decltype(&inet::InternetCloseHandle)> closer(
            find, &inet::InternetCloseHandle);
        const auto add = [this](const inet::FindRecord& r) {
            Directory()->Add(static_cast<int32_t>(r.attributes), FileTimeToDate(r.creationTime),
                             FileTimeToDate(r.lastAccessTime), FileTimeToDate(r.lastWriteTime),
                             static_cast<int32_t>(r.sizeLow),
                             std::string(r.name, strnlen(r.name, sizeof r.name)));
        };
        add(record);
        for (;;) {
            std::memset(record.name, 0, sizeof record.name);
            if (!inet::InternetFindNextFileA(find, &record)) break;
            add(record);
        }
        const auto code = inet::GetLastError();
        if (code == inet::kErrorNoMoreFiles) return mDirectory;
        ReportError(static_cast<int32_t>(code), "InternetFindNextFile");
        return std::shared_ptr<cDirList>();
    });
}

void cFTP::SetTransferASCII() { mTransferType = 1; }
void cFTP::SetTransferBinary() { mTransferType = 2; }
void cFTP::SetModeActive() { mConnectFlags = 0; }
void cFTP::SetModePassive() { mConnectFlags = 0x08000000; }

bool cFTP::CloseRemoteFile(void* file) {
    if (mFileHandle == file) mFileHandle = nullptr;
    if (inet::InternetCloseHandle(file)) return true;
    ReportError(static_cast<int32_t>(inet::GetLastError()), "InternetCloseHandle");
    return false;
}

void cFTP::RaiseProgress(int32_t lCurrentBytes, int32_t lTotalBytes) {
    if (FileTransferProgress) FileTransferProgress(lCurrentBytes, lTotalBytes);
}
