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

LocalReader::LocalReader(const std::string& path) : path_(path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    // It changes nothing for a regular file.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error(DescribeFileError(OpenFailure(errno), path, errno));
    // The type is that of the file opened, not of whatever the path named a moment ago.
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        throw std::runtime_error(NotRegular(path, st.st_mode));
    }
    size_ = st.st_size;
    modifiedNs_ = ModifiedNs(st);
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

void LocalReader::seek(int64_t offset) {
    if (offset < 0 || offset > size_ || ::lseek(fd_, offset, SEEK_SET) != offset) {
        throw std::runtime_error(DescribeFileError("Cannot read file", path_, errno));
    }
    pos_ = end_ = 0;
}

bool LocalReader::unchanged() const {
    const auto same = [this](const struct stat& st) {
        return st.st_dev == device_ && st.st_ino == inode_ && st.st_size == size_ &&
               ModifiedNs(st) == modifiedNs_;
    };
    struct stat opened {
    }, named{};
    return fd_ >= 0 && fstat(fd_, &opened) == 0 && same(opened) &&
           ::stat(path_.c_str(), &named) == 0 && same(named);
}

void LocalReader::read(char* out, size_t n) {
    while (n > 0) {
        if (pos_ == end_) refill();
        const size_t take = std::min(n, end_ - pos_);
        std::memcpy(out, buffer_ + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
}

void LocalReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LocalReader::refill() {
    ssize_t got;
    do {
        got = ::read(fd_, buffer_, sizeof buffer_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::runtime_error(DescribeFileError("Cannot read file", path_, errno));
    if (got == 0) throw std::runtime_error("File shrank while it was sent: " + path_);
    pos_ = 0;
    end_ = static_cast<size_t>(got);
}

}  // namespace ftp
