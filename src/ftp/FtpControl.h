#pragma once
// One FTP control connection: login, commands and their replies (read in one place), the
// data connections (EPSV, falling back to PASV; EPRT, falling back to PORT) and the
// reopening of a connection that the server closed while it sat idle. Used only by the
// FTP layer (FtpLayer.cpp). Every call blocks at most for the layer's timeouts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/Socket.h"

namespace inet {

struct Reply {
    int code = 0;
    std::string text;  // every line of the reply, each ending in CRLF
};

struct LoginParams {
    std::string host, user, password;
    uint16_t port = 21;
    bool passive = false;
};

// True when TEXT holds CR, LF or NUL, which would let it smuggle in a second command.
bool HasControlCharacters(std::string_view text);

class FtpControl {
  public:
    // Connects, reads the greeting, logs in and asks for the features. Returns 0 or an
    // error code (12003 with the reply noted when the server refused).
    uint32_t Open(const LoginParams& params);
    // Sends QUIT (waiting briefly for its reply) and closes. Never fails.
    void Close();

    // Makes the connection usable before a remote operation: reopens it when it broke or
    // the server spoke unasked (a 421, a hang-up), and when it sat idle too long, checks
    // it with NOOP and reopens it if the server had closed it (same address, port, login,
    // mode and folder). 0 or an error code.
    uint32_t Ready();

    // Sends LINE and reads its reply into R. Returns 0 when a reply came (whatever its
    // code), or the transport error; 87 when LINE holds control characters.
    uint32_t Command(std::string_view line, Reply& r);
    // Command() that also turns a reply outside class WANT (2 for 2xx, 3 for 3xx) into
    // 12003.
    uint32_t Expect(std::string_view line, int want, Reply& r);
    // Reads one reply (all its lines within timeoutMs, at most 256 KiB); errors mark the
    // connection broken.
    uint32_t ReadReply(Reply& r, int timeoutMs);

    // TYPE A ('A') or TYPE I ('I'), sent only when it changes.
    uint32_t SetType(char type);
    // Opens the data connection for COMMAND (STOR, RETR, LIST, MLSD ...) and reads the
    // preliminary reply. COMPLETED is set when the server answered 2xx without data.
    uint32_t OpenData(std::string_view command, net::Socket& data, bool& completed);

    bool HasMlsd() const { return mMlsd; }
    void DropMlsd() { mMlsd = false; }
    // The folder to return to when the connection is reopened.
    void RememberDirectory(std::string path) { mDirectory = std::move(path); }
    const std::string& Directory() const { return mDirectory; }
    void MarkBroken() { mBroken = true; }
    bool IsOpen() const { return mSocket.valid() && !mBroken; }

  private:
    uint32_t Connect();
    uint32_t Login();
    uint32_t PassiveData(net::Socket& data);
    uint32_t ActiveData(net::Socket& listener);
    // Waits for the server's active-mode data connection; connections from any other
    // address are reset. Bounded by Timeouts::dataMs.
    uint32_t AcceptFromPeer(net::Socket& listener, net::Socket& data);

    net::Socket mSocket;
    net::Address mPeer;
    LoginParams mParams;
    std::string mDirectory;
    std::chrono::steady_clock::time_point mLastUse;
    char mType = 0;  // 0: not sent on this connection yet
    bool mBroken = false;
    bool mMlsd = false;
    bool mEpsvRefused = false;
    bool mEprtRefused = false;
};

}  // namespace inet
