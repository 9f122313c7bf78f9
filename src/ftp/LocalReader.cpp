#include "ftp/LocalReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ftp {

std::string DescribeFileError(const char* what, const std::string& path, int err) {
    return std::string(what) + ": " + path + " (" + std::strerror(err) + ")";
}

namespace {

int64_t ModifiedNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

const char* OpenFailure(int err) { return err == ENOENT ? "File not found" : "Cannot open file"; }

std::string NotRegular(const std::string& path, mode_t mode) {
    return "Not a regular file: " + path + " (" + KindOf(mode) + ")";
}

}  // namespace

std::string WhyNotSendable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return DescribeFileError(OpenFailure(errno), path, errno);
    return S_ISREG(st.st_mode) ? std::string() : NotRegular(path, st.st_mode);
}

LocalReader::LocalReader(const std::string& path) : mPath(path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    // It changes nothing for a regular file.
    mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (mFd < 0) throw std::runtime_error(DescribeFileError(OpenFailure(errno), path, errno));
    // The type is that of the file opened, not of whatever the path named a moment ago.
    struct stat st {};
    if (fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        throw std::runtime_error(NotRegular(path, st.st_mode));
    }
    mSize = st.st_size;
    mModifiedNs = ModifiedNs(st);
    mDevice = st.st_dev;
    mInode = st.st_ino;
}

void LocalReader::seek(int64_t offset) {
    if (offset < 0 || offset > mSize || ::lseek(mFd, offset, SEEK_SET) != offset) {
        throw std::runtime_error(DescribeFileError("Cannot read file", mPath, errno));
    }
    mPos = mEnd = 0;
}

bool LocalReader::unchanged() const {
    const auto same = [this](const struct stat& st) {
        return st.st_dev == mDevice && st.st_ino == mInode && st.st_size == mSize &&
               ModifiedNs(st) == mModifiedNs;
    };
    struct stat opened {
    }, named{};
    return mFd >= 0 && fstat(mFd, &opened) == 0 && same(opened) &&
           ::stat(mPath.c_str(), &named) == 0 && same(named);
}

void LocalReader::read(char* out, size_t n) {
    while (n > 0) {
        if (mPos == mEnd) refill();
        const size_t take = std::min(n, mEnd - mPos);
        std::memcpy(out, mBuffer + mPos, take);
        mPos += take;
        out += take;
        n -= take;
    }
}

void LocalReader::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

void LocalReader::refill() {
    ssize_t got;
    do {
        got = ::read(mFd, mBuffer, sizeof mBuffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::runtime_error(DescribeFileError("Cannot read file", mPath, errno));
    if (got == 0) throw std::runtime_error("File shrank while it was sent: " + mPath);
    mPos = 0;
    mEnd = static_cast<size_t>(got);
}

}  // namespace ftp
