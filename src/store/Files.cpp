#include "store/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool StatOf(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

bool PathExists(const std::string& path) {
    struct stat st {};
    return StatOf(path, st);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return StatOf(path, st) && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return StatOf(path, st) && S_ISDIR(st.st_mode);
}

long long FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void MakePrivate(const std::string& path) {
    struct stat st {};
    if (!StatOf(path, st) || (st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return;
    ::chmod(path.c_str(), st.st_mode & 0700);
}
