#include "WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Transfer.h"

namespace ftp {
namespace {

constexpr size_t kLocalBlock = 64 * 1024;

// The code of a failed local file call.
Result LocalFileFailure(int err, bool writing) {
    if (err == ENOENT || err == ENOTDIR) return Result::Failure(ErrorKind::LocalFileMissing);
    if (err == EACCES || err == EPERM || err == EISDIR)
        return Result::Failure(ErrorKind::LocalAccessDenied);
    return Result::Failure(writing ? ErrorKind::LocalWriteFault : ErrorKind::LocalReadFault);
}

// Closes a local descriptor when it goes out of scope.
struct LocalDescriptor {
    int fd = -1;
    ~LocalDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result PutWholeFile(Session& session, const std::string& localPath, std::string_view remoteName,
                    bool binary) {
    LocalDescriptor local;
    local.fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (local.fd < 0) return LocalFileFailure(errno, false);
    Transfer transfer;  // aborted by its destructor on every early return
    if (Result result = transfer.start(session, remoteName, Transfer::Direction::Upload, binary);
        !result.ok()) {
        return result;
    }
    std::vector<char> buf(kLocalBlock);
    for (;;) {
        ssize_t n = ::read(local.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LocalFileFailure(errno, false);
        if (n == 0) break;
        if (Result result = transfer.write(buf.data(), static_cast<size_t>(n)); !result.ok()) {
            return result;
        }
    }
    return transfer.finish();
}

Result GetWholeFile(Session& session, std::string_view remoteName, const std::string& localPath,
                    bool binary) {
    Transfer transfer;
    if (Result result = transfer.start(session, remoteName, Transfer::Direction::Download, binary);
        !result.ok()) {
        return result;
    }
    LocalDescriptor local;
    local.fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    if (local.fd < 0) {
        return errno == EEXIST ? Result::Failure(ErrorKind::LocalFileExists)
                               : LocalFileFailure(errno, true);
    }
    std::vector<char> buf(kLocalBlock);
    for (;;) {
        size_t got = 0;
        if (Result result = transfer.read(buf.data(), buf.size(), got); !result.ok()) {
            return result;
        }
        if (got == 0) break;
        for (size_t done = 0; done < got;) {
            ssize_t n = ::write(local.fd, buf.data() + done, got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return LocalFileFailure(errno, true);
            done += static_cast<size_t>(n);
        }
    }
    return transfer.finish();
}

}  // namespace ftp
