#pragma once
// The local side of a chunked upload: reads a regular file through a 64 KiB buffer, so
// each small chunk costs a copy, not a system call. Failures throw std::runtime_error
// with a text for the log ("File not found: PATH (No such file or directory)" ...).
#include <cstddef>
#include <cstdint>
#include <string>

namespace ftp {

class LocalReader {
  public:
    // Opens PATH; throws when it is missing, unreadable or not a regular file.
    explicit LocalReader(const std::string& path);
    ~LocalReader() { close(); }
    LocalReader(const LocalReader&) = delete;
    LocalReader& operator=(const LocalReader&) = delete;

    int64_t size() const { return mSize; }
    // Copies the next N bytes into OUT; throws on a read error or a file that shrank.
    void read(char* out, size_t n);
    void close();

  private:
    void refill();

    std::string mPath;
    int mFd = -1;
    int64_t mSize = 0;
    char mBuffer[64 * 1024];
    size_t mPos = 0, mEnd = 0;
};

// "WHAT: PATH (the system's text for ERR)", the form of every local file failure text.
std::string DescribeFileError(const char* what, const std::string& path, int err);

}  // namespace ftp
