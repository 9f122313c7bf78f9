#include "store/Files.h"

#include <sys/stat.h>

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
