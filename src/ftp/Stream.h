#pragma once
// The byte-stream seam under the FTP control and data connections. The protocol code
// talks to a Stream only; a transport (a plain TCP socket today) implements the few
// virtual primitives. The buffers sit here, above the transport, so that small writes
// (the 255-byte chunks of an upload) cost a copy and no call into the transport, and so
// that "bytes are waiting" covers both our line buffer and whatever the transport holds
// decoded (a TLS record's rest).
//
// Every blocking call takes a timeout in milliseconds that bounds each wait for progress,
// and every wait of a transport calls the stream's wait hook (ftp/Wait.h), which may end it
// early. One thread at a time; a Stream is owned by the connection that opened it.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Address.h"
#include "IoStatus.h"
#include "Wait.h"

namespace net {

class Stream {
  public:
    Stream() = default;
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Buffered send: small writes are copied into a 64 KiB buffer, sent when it is full.
    IoStatus write(const void* data, size_t n, int timeoutMs);
    // Sends what write() holds.
    IoStatus flush(int timeoutMs);
    // Receives 1..n bytes into DATA; Closed with got == 0 at the end of the stream.
    IoStatus receiveSome(void* data, size_t n, int timeoutMs, size_t& got);
    // Receives one line ending in LF (the CR/LF is removed) within timeoutMs. A line
    // longer than maxLength is an Error.
    IoStatus receiveLine(std::string& line, int timeoutMs, size_t maxLength);
    // True when received bytes wait to be read (here or in the transport), or when the
    // transport has data or the end of the stream within timeoutMs.
    bool readable(int timeoutMs);
    // Bytes handed to write() that the peer has not acknowledged yet: what the write
    // buffer holds plus the transport's count as read at the last send (the kernel's send
    // queue is read once per 64 KiB, never per write). Never blocks.
    size_t unacknowledged() const { return outUsed_ + sentUnacknowledged_; }
    // unacknowledged() with the transport's count read now. Never blocks.
    size_t refreshUnacknowledged();
    // Sends what write() holds, then the end of the data (TLS: its close), so that the peer
    // sees the end right behind the last bytes rather than once they are acknowledged. The
    // stream stays open: the send queue can still be read, and close() takes the peer's end.
    IoStatus endSending(int timeoutMs);
    // The hook every wait of this stream calls (empty: none); the connection that makes the
    // stream sets it before the first wait. A stream over another one passes it on.
    virtual void setWaitHook(WaitHook hook) { waitHook_ = std::move(hook); }

    // Sends every byte now, past the write buffer (which must be empty or flushed first).
    virtual IoStatus sendAll(const void* data, size_t n, int timeoutMs) = 0;
    // Waits until the peer has every byte sent (the transport's own buffers and the
    // kernel's send queue are empty), so that what follows (the server's verdict on an
    // upload) is not waited for while data is still on its way. Timeout only after
    // timeoutMs without any progress. Call after flush().
    virtual IoStatus drain(int timeoutMs) = 0;
    virtual bool isOpen() const = 0;
    virtual bool localAddress(Address& out) const = 0;
    virtual bool peerAddress(Address& out) const = 0;
    // Ends the stream in order; what write() still holds is dropped. Never blocks long.
    virtual void close() = 0;
    // Ends it with a reset: the peer sees the transfer aborted.
    virtual void reset() = 0;

  protected:
    // Receives 1..n bytes from the transport itself (never from our line buffer).
    virtual IoStatus receiveFromTransport(void* data, size_t n, int timeoutMs, size_t& got) = 0;
    // True when the transport holds received bytes that a wait on its descriptor would
    // not show (a plain socket holds none).
    virtual bool transportHasBuffered() const = 0;
    // True when the transport's descriptor has data or the end within timeoutMs.
    virtual bool transportReadable(int timeoutMs) = 0;
    // Bytes sent through the transport that the peer has not acknowledged yet (a plain
    // socket: the kernel's send queue); 0 when the transport cannot tell.
    virtual size_t transportUnacknowledged() const { return 0; }
    // Sends the end of the data (after the transport's own buffers); nothing may be sent
    // after it.
    virtual IoStatus shutdownSending(int timeoutMs) = 0;
    // For close() and reset() of a transport: forgets what the buffers hold.
    void discardBuffers();
    const WaitHook& waitHook() const { return waitHook_; }

  private:
    std::vector<char> out_;  // coalescing write buffer
    size_t outUsed_ = 0;
    size_t sentUnacknowledged_ = 0;  // transportUnacknowledged() after the last send
    std::string in_;                 // received bytes not yet handed out
    size_t inPos_ = 0;
    WaitHook waitHook_;
};

}  // namespace net
