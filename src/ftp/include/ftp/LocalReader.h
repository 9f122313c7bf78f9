#pragma once
// The local side of a chunked upload: reads a regular file through a 64 KiB buffer, so
// each small chunk costs a copy, not a system call. Failures throw std::runtime_error
// with a text for the log ("File not found: PATH (No such file or directory)" ...).
// The file is opened without blocking and its type checked on the open descriptor, so a
// FIFO or device put in place of the file can never hold the caller.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ftp {

class LocalReader {
  public:
    // Opens PATH; throws when it is missing, unreadable or not a regular file (a FIFO,
    // a device, a folder). Never blocks on the file's type.
    explicit LocalReader(const std::string& path);
    ~LocalReader() { close(); }
    LocalReader(const LocalReader&) = delete;
    LocalReader& operator=(const LocalReader&) = delete;

    int64_t size() const { return size_; }
    // The modification time at open, in nanoseconds since 1970.
    int64_t modifiedNs() const { return modifiedNs_; }
    // Copies the next N bytes into OUT; throws on a read error or a file that shrank.
    void read(char* out, size_t n);
    // Moves to byte OFFSET (at most size()) for the next read; throws on a failure.
    void seek(int64_t offset);
    // True while the open file still has the size and modification time it had when it
    // was opened (a recording still being written fails this) and the path still names
    // that file (device and inode) with that size and time: a file renamed onto the path
    // meanwhile fails it too. False once closed.
    bool unchanged() const;
    void close();

  private:
    void refill();

    std::string path_;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t modifiedNs_ = 0;  // st_mtim at open, in nanoseconds
    uint64_t device_ = 0, inode_ = 0;
    char buffer_[64 * 1024];
    size_t pos_ = 0, end_ = 0;
};

// "WHAT: PATH (the system's text for ERR)", the form of every local file failure text.
std::string DescribeFileError(const char* what, const std::string& path, int err);

// Why PATH cannot be sent, in the words LocalReader would throw ("File not found: PATH
// (...)", "Not a regular file: PATH (a folder)"), read with stat(): nothing is opened, so
// a device named by mistake is left alone. Empty when PATH is a regular file.
std::string WhyNotSendable(const std::string& path);

}  // namespace ftp
