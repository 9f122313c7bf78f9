// net::Stream::receiveLine over an in-memory transport that hands the bytes out in pieces
// the input chooses. Whatever the pieces, the lines must be those of the whole input:
// split at LF, one CR before it dropped; a line longer than the limit is an Error, at the
// latest when its end arrives; an unended last line ends in Closed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ftp/Stream.h"

namespace {

class MemoryStream final : public net::Stream {
  public:
    MemoryStream(std::string bytes, std::vector<size_t> pieces)
        : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}

    net::IoStatus sendAll(const void*, size_t, int) override { return net::IoStatus::Ok; }
    net::IoStatus drain(int) override { return net::IoStatus::Ok; }
    bool isOpen() const override { return true; }
    bool localAddress(net::Address&) const override { return false; }
    bool peerAddress(net::Address&) const override { return false; }
    void close() override {}
    void reset() override {}

  protected:
    net::IoStatus receiveFromTransport(void* data, size_t n, int, size_t& got) override {
        got = 0;
        if (at_ == bytes_.size()) return net::IoStatus::Closed;
        size_t piece = pieces_.empty() ? n : pieces_[next_++ % pieces_.size()];
        got = std::min({n, std::max<size_t>(piece, 1), bytes_.size() - at_});
        std::memcpy(data, bytes_.data() + at_, got);
        at_ += got;
        return net::IoStatus::Ok;
    }
    bool transportHasBuffered() const override { return false; }
    bool transportReadable(int) override { return at_ < bytes_.size(); }
    net::IoStatus shutdownSending(int) override { return net::IoStatus::Ok; }

  private:
    std::string bytes_;
    std::vector<size_t> pieces_;
    size_t at_ = 0, next_ = 0;
};

// A line's content: without the one CR before its LF.
std::string Content(std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t maxLength = in.ConsumeIntegralInRange<size_t>(0, 64);
    std::vector<size_t> pieces(in.ConsumeIntegralInRange<size_t>(0, 8));
    for (auto& p : pieces) p = in.ConsumeIntegralInRange<size_t>(1, 100);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    MemoryStream stream(bytes, pieces);
    size_t from = 0;
    for (;;) {
        std::string line;
        const net::IoStatus s = stream.receiveLine(line, 1000, maxLength);
        const size_t nl = bytes.find('\n', from);
        const std::string expected =
            Content(bytes.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (expected.size() > maxLength) {
            if (s != net::IoStatus::Error) std::abort();  // a line over the limit got through
            return 0;
        }
        if (nl == std::string::npos) {
            if (s != net::IoStatus::Closed) std::abort();
            return 0;
        }
        if (s != net::IoStatus::Ok || line != expected) std::abort();
        from = nl + 1;
    }
}
