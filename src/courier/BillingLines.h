#pragma once
// The lines of the billing file as its bytes are read, piece by piece, and what each line
// is. A line ends at CR or CR LF; LF alone is an ordinary character. Pure: no I/O, no Qt.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace courier {

// No path or remote name is this long; a longer line is refused rather than held.
constexpr std::size_t kMaxBillingLineBytes = 64 * 1024;

enum class BillingLineKind {
    Pair,     // exactly one comma: LOCAL,REMOTE (nothing trimmed)
    Skipped,  // no comma, or more than one
    TooLong,  // longer than kMaxBillingLineBytes
    WithNul,  // holds a NUL byte
};

struct BillingLine {
    BillingLineKind kind = BillingLineKind::Skipped;
    std::string_view local, remote;  // of a Pair, views into the line
};

// What the line of LENGTH bytes whose first bytes are KEPT is (KEPT is the whole line
// when LENGTH <= kMaxBillingLineBytes).
BillingLine ParseBillingLine(std::string_view kept, std::size_t length);

class BillingLineReader {
  public:
    // The bytes to come follow a CR: an LF first still belongs to that line's end.
    void startAfterCr() { skipLf_ = true; }
    // Reads DATA, the bytes after those of the last call, and calls ENDED for each line
    // that ends in it, while line() and length() give that line. Returns the offset in
    // DATA just past the last line end in it (its CR, or CR LF), or npos when none.
    std::size_t scan(std::string_view data, const std::function<void()>& ended);
    // Ends a last line that has no end (nothing more can follow): calls ENDED and returns
    // true when at least one byte of it was read.
    bool finish(const std::function<void()>& ended);

    // The line being read: its first kMaxBillingLineBytes + 1 bytes, and its whole length.
    std::string_view line() const { return line_; }
    std::size_t length() const { return length_; }

  private:
    void keep(std::string_view part);
    void end(const std::function<void()>& ended);

    std::string line_;
    std::size_t length_ = 0;
    bool skipLf_ = false;
};

}  // namespace courier
