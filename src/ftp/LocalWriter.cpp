#include "ftp/LocalWriter.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "ftp/LocalReader.h"

namespace ftp {

LocalWriter::LocalWriter(const std::string& path) : mPath(path) {
    mFile = std::fopen(path.c_str(), "wb");
    if (!mFile) throw std::runtime_error(DescribeFileError("Cannot write file", path, errno));
}

LocalWriter::~LocalWriter() {
    if (mFile) std::fclose(mFile);
}

void LocalWriter::write(const char* data, size_t n) {
    if (n > 0 && std::fwrite(data, 1, n, mFile) != n) {
        throw std::runtime_error(DescribeFileError("Cannot write file", mPath, errno));
    }
}

void LocalWriter::close() {
    FILE* f = std::exchange(mFile, nullptr);
    if (f && std::fclose(f) != 0) {
        throw std::runtime_error(DescribeFileError("Cannot write file", mPath, errno));
    }
}

}  // namespace ftp
