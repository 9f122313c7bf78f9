#include "LocalWriter.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "ftp/LocalReader.h"

namespace ftp {

LocalWriter::LocalWriter(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw std::runtime_error(DescribeFileError("Cannot write file", path, errno));
}

LocalWriter::~LocalWriter() {
    if (file_) std::fclose(file_);
}

void LocalWriter::write(const char* data, size_t n) {
    if (n > 0 && std::fwrite(data, 1, n, file_) != n) {
        throw std::runtime_error(DescribeFileError("Cannot write file", path_, errno));
    }
}

void LocalWriter::close() {
    FILE* f = std::exchange(file_, nullptr);
    if (f && std::fclose(f) != 0) {
        throw std::runtime_error(DescribeFileError("Cannot write file", path_, errno));
    }
}

}  // namespace ftp
