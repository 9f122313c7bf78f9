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

LocalReader::LocalReader(const std::string& path) : mPath(path) {
    mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mFd < 0) {
        throw std::runtime_error(DescribeFileError(
            errno == ENOENT ? "File not found" : "Cannot open file", path, errno));
    }
    struct stat st {};
    if (fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        throw std::runtime_error("Not a regular file: " + path);
    }
    mSize = st.st_size;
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
