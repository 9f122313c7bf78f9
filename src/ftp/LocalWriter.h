#pragma once
// The local side of a chunked download: a file created or replaced. Failures throw
// std::runtime_error with a text for the log.
#include <cstddef>
#include <cstdio>
#include <string>

namespace ftp {

class LocalWriter {
  public:
    // Creates or empties PATH; throws when it cannot.
    explicit LocalWriter(const std::string& path);
    ~LocalWriter();  // closes without reporting
    LocalWriter(const LocalWriter&) = delete;
    LocalWriter& operator=(const LocalWriter&) = delete;

    void write(const char* data, size_t n);
    // Closes the file; throws when its last bytes cannot be written.
    void close();

  private:
    std::string path_;
    FILE* file_ = nullptr;
};

}  // namespace ftp
