#include "ftp/Stream.h"

#include <algorithm>
#include <cstring>

#include "ftp/Deadline.h"

namespace net {
namespace {

constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

IoStatus Stream::write(const void* data, size_t n, int timeoutMs) {
    if (mOut.empty()) mOut.resize(kWriteBuffer);
    const char* p = static_cast<const char*>(data);
    if (mOutUsed + n <= kWriteBuffer) {
        std::memcpy(mOut.data() + mOutUsed, p, n);
        mOutUsed += n;
        return mOutUsed == kWriteBuffer ? flush(timeoutMs) : IoStatus::Ok;
    }
    // Fill the buffer, send it, then either buffer the rest or send a big rest directly.
    const size_t head = kWriteBuffer - mOutUsed;
    std::memcpy(mOut.data() + mOutUsed, p, head);
    mOutUsed = kWriteBuffer;
    IoStatus s = flush(timeoutMs);
    if (s != IoStatus::Ok) return s;
    p += head;
    n -= head;
    if (n >= kWriteBuffer) {
        s = sendAll(p, n, timeoutMs);
        mSentUnacknowledged = transportUnacknowledged();
        return s;
    }
    std::memcpy(mOut.data(), p, n);
    mOutUsed = n;
    return IoStatus::Ok;
}

IoStatus Stream::flush(int timeoutMs) {
    if (mOutUsed == 0) return IoStatus::Ok;
    IoStatus s = sendAll(mOut.data(), mOutUsed, timeoutMs);
    mOutUsed = 0;
    mSentUnacknowledged = transportUnacknowledged();
    return s;
}

IoStatus Stream::receiveSome(void* data, size_t n, int timeoutMs, size_t& got) {
    got = 0;
    if (n == 0) return IoStatus::Ok;
    if (mInPos < mIn.size()) {
        got = std::min(n, mIn.size() - mInPos);
        std::memcpy(data, mIn.data() + mInPos, got);
        mInPos += got;
        return IoStatus::Ok;
    }
    return receiveFromTransport(data, n, timeoutMs, got);
}

IoStatus Stream::receiveLine(std::string& line, int timeoutMs, size_t maxLength) {
    line.clear();
    const Deadline deadline(timeoutMs);
    for (;;) {
        size_t nl = mIn.find('\n', mInPos);
        if (nl != std::string::npos) {
            size_t end = (nl > mInPos && mIn[nl - 1] == '\r') ? nl - 1 : nl;
            line.assign(mIn, mInPos, end - mInPos);
            mInPos = nl + 1;
            if (mInPos == mIn.size()) {
                mIn.clear();
                mInPos = 0;
            }
            return IoStatus::Ok;
        }
        if (mIn.size() - mInPos > maxLength) return IoStatus::Error;
        if (mInPos > 0) {
            mIn.erase(0, mInPos);
            mInPos = 0;
        }
        char buf[kReadChunk];
        size_t got = 0;
        IoStatus s = receiveFromTransport(buf, sizeof buf, deadline.msLeft(), got);
        if (s != IoStatus::Ok) return s;
        mIn.append(buf, got);
    }
}

bool Stream::readable(int timeoutMs) {
    if (mInPos < mIn.size() || transportHasBuffered()) return true;
    return isOpen() && transportReadable(timeoutMs);
}

void Stream::discardBuffers() {
    mOutUsed = 0;
    mSentUnacknowledged = 0;
    mIn.clear();
    mInPos = 0;
}

}  // namespace net
