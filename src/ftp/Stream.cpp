#include "Stream.h"

#include <algorithm>
#include <cstring>

#include "Deadline.h"

namespace net {
namespace {

constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

IoStatus Stream::write(const void* data, size_t n, int timeoutMs) {
    if (out_.empty()) out_.resize(kWriteBuffer);
    const char* p = static_cast<const char*>(data);
    if (outUsed_ + n <= kWriteBuffer) {
        std::memcpy(out_.data() + outUsed_, p, n);
        outUsed_ += n;
        return outUsed_ == kWriteBuffer ? flush(timeoutMs) : IoStatus::Ok;
    }
    // Fill the buffer, send it, then either buffer the rest or send a big rest directly.
    const size_t head = kWriteBuffer - outUsed_;
    std::memcpy(out_.data() + outUsed_, p, head);
    outUsed_ = kWriteBuffer;
    IoStatus s = flush(timeoutMs);
    if (s != IoStatus::Ok) return s;
    p += head;
    n -= head;
    if (n >= kWriteBuffer) {
        s = sendAll(p, n, timeoutMs);
        sentUnacknowledged_ = transportUnacknowledged();
        return s;
    }
    std::memcpy(out_.data(), p, n);
    outUsed_ = n;
    return IoStatus::Ok;
}

IoStatus Stream::flush(int timeoutMs) {
    if (outUsed_ == 0) return IoStatus::Ok;
    IoStatus s = sendAll(out_.data(), outUsed_, timeoutMs);
    outUsed_ = 0;
    sentUnacknowledged_ = transportUnacknowledged();
    return s;
}

size_t Stream::refreshUnacknowledged() {
    sentUnacknowledged_ = transportUnacknowledged();
    return unacknowledged();
}

IoStatus Stream::endSending(int timeoutMs) {
    const IoStatus s = flush(timeoutMs);
    return s == IoStatus::Ok ? shutdownSending(timeoutMs) : s;
}

IoStatus Stream::receiveSome(void* data, size_t n, int timeoutMs, size_t& got) {
    got = 0;
    if (n == 0) return IoStatus::Ok;
    if (inPos_ < in_.size()) {
        got = std::min(n, in_.size() - inPos_);
        std::memcpy(data, in_.data() + inPos_, got);
        inPos_ += got;
        return IoStatus::Ok;
    }
    return receiveFromTransport(data, n, timeoutMs, got);
}

IoStatus Stream::receiveLine(std::string& line, int timeoutMs, size_t maxLength) {
    line.clear();
    const Deadline deadline(timeoutMs);
    for (;;) {
        size_t nl = in_.find('\n', inPos_);
        if (nl != std::string::npos) {
            size_t end = (nl > inPos_ && in_[nl - 1] == '\r') ? nl - 1 : nl;
            // However the bytes came in: a long line with its end in one piece too.
            if (end - inPos_ > maxLength) return IoStatus::Error;
            line.assign(in_, inPos_, end - inPos_);
            inPos_ = nl + 1;
            if (inPos_ == in_.size()) {
                in_.clear();
                inPos_ = 0;
            }
            return IoStatus::Ok;
        }
        // No end yet: a line of maxLength may still wait for the LF after its CR.
        const size_t held = in_.size() - inPos_;
        if (held > maxLength + 1 || (held == maxLength + 1 && in_.back() != '\r')) {
            return IoStatus::Error;
        }
        if (inPos_ > 0) {
            in_.erase(0, inPos_);
            inPos_ = 0;
        }
        char buf[kReadChunk];
        size_t got = 0;
        IoStatus s = receiveFromTransport(buf, sizeof buf, deadline.msLeft(), got);
        if (s != IoStatus::Ok) return s;
        in_.append(buf, got);
    }
}

bool Stream::readable(int timeoutMs) {
    if (inPos_ < in_.size() || transportHasBuffered()) return true;
    return isOpen() && transportReadable(timeoutMs);
}

void Stream::discardBuffers() {
    outUsed_ = 0;
    sentUnacknowledged_ = 0;
    in_.clear();
    inPos_ = 0;
}

}  // namespace net
