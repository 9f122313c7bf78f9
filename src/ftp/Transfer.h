#pragma once
// One upload (STOR) or download (RETR) over a data connection of a Session. The caller
// owns the Transfer (on its stack, typically) for as long as the transfer runs; while it
// is open the session refuses other commands. A Transfer that is neither finished nor
// aborted is aborted by its destructor, so the server never takes a part of a file for
// the whole. When the session is closed under it (from a host callback), every later
// call fails with ErrorKind::NoSession.
// Blocking: every read and write waits at most Timeouts::dataMs without progress.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Stream.h"
#include "ftp/Result.h"

namespace ftp {

class Session;
struct Reply;

class Transfer {
  public:
    enum class Direction { Upload, Download };

    Transfer() = default;
    ~Transfer();  // abort() unless finished
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Opens REMOTENAME on SESSION for DIRECTION, in binary (TYPE I) or ASCII (TYPE A;
    // the bytes are sent unchanged). RESTARTAT > 0 sends REST first: the server keeps
    // that many bytes of the file and the data continues from there. UPLOADBYTES, when
    // known (>= 0), is what the upload will send: a small one from the start goes out right
    // behind its command where the connection takes that (ControlConnection::
    // takesEarlyData()), its preliminary reply read by finish().
    Result start(Session& session, std::string_view remoteName, Direction direction, bool binary,
                 int64_t restartAt = 0, int64_t uploadBytes = -1);
    // Upload: LINE (a SIZE of the file) goes out right behind the end of the data, where the
    // server takes that (ControlConnection::sendBehindData()); call before finish().
    void askBehindData(std::string line) { behindData_ = std::move(line); }
    // True when the server answered the upload's command with a refusal, so that nothing
    // was stored; false when it took it, or when that is not known.
    bool commandRefused() const { return commandRefused_; }
    // Upload: sends N bytes. Goes through a 64 KiB buffer: most calls only copy.
    Result write(const char* data, size_t n);
    // Upload: bytes given to write() that the server has not acknowledged yet (the write
    // buffer and the data connection's send queue, as read at its last send); 0 for a
    // download or when nothing is open. Never blocks.
    int64_t unacknowledged() const;
    // Download: reads N bytes, or fewer at the end of the data (GOT tells how many).
    Result read(char* out, size_t n, size_t& got);
    // Ends the transfer in order: the last bytes out and the end of the data right behind
    // them, then the server's verdict (success only for a 2xx reply after the data); the
    // data connection stays open until that verdict, so unacknowledged() still counts.
    Result finish();
    // Ends it at once after a failure: the data connection is reset and the server's
    // final reply taken (briefly). No-op when nothing is open.
    void abort();

  private:
    friend class Session;
    // The session is closing: abort and forget it.
    void endForClosedSession();
    // Records a broken data connection, waiting briefly for the error reply that
    // usually explains it.
    Result explainBrokenTransfer(net::IoStatus s);
    // Reads the transfer's final reply (after its preliminary one, when that is still due)
    // within WAITMS at most; true when it came.
    bool readFinalReply(Reply& r, int waitMs);
    void detach();

    Session* session_ = nullptr;  // set while open
    std::unique_ptr<net::Stream> data_;
    bool writing_ = false;
    bool completed_ = false;       // the final reply has been read
    bool failed_ = false;          // the transfer broke; only an abort is left
    bool atEnd_ = false;           // a download saw the end of the data
    bool preliminaryDue_ = false;  // the upload's command was sent, its 150 not read yet
    bool commandRefused_ = false;
    std::string behindData_;
};

}  // namespace ftp
