#pragma once
// One FTP control connection: login, commands and their replies (read in one place,
// readReply), the data connections (EPSV, falling back to PASV; EPRT, falling back to
// PORT) and the reopening of a connection that the server closed while it sat idle.
// Used by Session, Transfer and Listing. Every call blocks at most for the timeouts of
// Timeouts.h; results are Result (a kind of failure, with the reply when the server refused).
// With TLS (LoginParams::tls) the login runs AUTH TLS (or starts in TLS), judges the
// certificate before the password is sent, and protects every data connection (PROT P,
// resuming the control connection's TLS session).
// Its parts: ControlConnection.cpp (open, reopen, replies), ControlLogin.cpp (the login
// and its TLS policy), DataConnection.cpp (the data connections).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Listener.h"
#include "Stream.h"
#include "ftp/Result.h"
#include "ftp/TlsSettings.h"

namespace net {
class TlsContext;
class TlsStream;
struct TlsPeer;
}  // namespace net

namespace ftp {

struct Reply {
    int code = 0;
    std::string text;  // every line of the reply, each ending in CRLF
};

struct LoginParams {
    std::string host, user, password;
    uint16_t port = 21;
    bool passive = false;
    TlsSettings tls;
};

// True when TEXT holds CR, LF or NUL, which would let it smuggle in a second command.
bool HasControlCharacters(std::string_view text);

// The one place where a status of the socket layer becomes a failure of ours (None for
// Ok); ResultOf gives it as a Result without a text.
ErrorKind KindOf(net::IoStatus s);
Result ResultOf(net::IoStatus s);

class ControlConnection {
  public:
    // Connects, reads the greeting, secures the connection as PARAMS.tls says, logs in
    // and asks for the features. After a login over TLS in Auto mode, reopening requires
    // TLS (and the certificate pinned now, if one was).
    Result open(const LoginParams& params);
    // Why the last open() failed, for people: what failed, where and why ("Cannot connect
    // to HOST:PORT: connection refused", "Login refused: 530 ..."); empty after a success
    // or a failure that only its kind describes.
    const std::string& openFailure() const { return openFailure_; }
    // The server of the last open() as "HOST:PORT" ("[HOST]:PORT" for IPv6), for messages.
    std::string where() const;
    // Sends QUIT (waiting briefly for its reply) and closes. Never fails.
    void close();

    // Makes the connection usable before a remote operation: reopens it when it broke or
    // the server spoke unasked (a 421, a hang-up), and when it sat idle too long, checks
    // it with NOOP and reopens it if the server had closed it (same address, port, login,
    // mode and folder).
    Result ready();

    // Sends LINE and reads its reply into R. Success when a reply came (whatever its
    // code), else the transport error; ErrorKind::InvalidText when LINE holds control
    // characters.
    Result command(std::string_view line, Reply& r);
    // command() that also turns a reply outside class WANT (2 for 2xx, 3 for 3xx) into
    // a refusal (ErrorKind::Refused) with the reply.
    Result expect(std::string_view line, int want, Reply& r);
    // One command of a sequence and the class of reply (2, 3) that lets the next one go.
    struct Step {
        std::string line;
        int want = 2;
    };
    // Runs STEPS in order, one reply into REPLIES per command sent. Where the server takes
    // pipelined commands (tried once per session with two NOOPs in one write), all are sent
    // in one write and every reply is read in order, so a later command may meet the
    // server after an earlier one was refused: only sequences whose outcome cannot change
    // by that go through here. Elsewhere they go in lock-step and stop after the first
    // reply outside its class. PREPAREDATA adds EPSV behind them (pipelined, passive mode
    // only): the next data connection then needs no command of its own. Fails only as
    // command() does; a server found mishandling the pipelined commands gets the steps
    // again in lock-step when none of its replies was read.
    Result sequence(const std::vector<Step>& steps, std::vector<Reply>& replies,
                    bool prepareData = false);
    // Reads one reply (all its lines within timeoutMs, at most 256 KiB); errors mark the
    // connection broken. A 421 marks it broken too, whatever the caller was doing.
    Result readReply(Reply& r, int timeoutMs);
    // readReply() for the reply to an upload whose data is still on its way: QUEUED tells
    // the bytes the server has not acknowledged yet. While it shrinks, the wait goes on
    // (Timeouts::dataMs without progress, then Timeouts::replyMs once it is empty).
    // SENTEARLY: the upload's connection when its data went before the 150; once the server
    // has ended it, a reply must come within a few round trips, else the server dropped the
    // data (ErrorKind::ConnectionLost, earlyDataDropped()).
    Result readReplyAfterData(Reply& r, const std::function<size_t()>& queued,
                              net::Stream* sentEarly = nullptr);

    // Sends LINE (a SIZE) right behind an upload's data, before its verdict is read, where
    // the server takes pipelined commands and has answered such a command in order so
    // far; false when it was not sent. readReplyAfterData() then reads its reply too: it
    // counts only when it came after a 226 or 250, since a server that answers a command
    // while the upload runs (before its verdict, or not at all within a few round trips)
    // may tell a size it does not keep; such a server gets none of these again.
    bool sendBehindData(std::string_view line);
    // The reply to LINE when it was sent behind the data and came in order after a
    // successful verdict; any other command sent since forgets it.
    bool takeReplyBehindData(std::string_view line, Reply& r);
    // A reply behind the data was wrong where the same command asked alone was right.
    void distrustRepliesBehindData();
    // Whether an upload's command may go out with its data right behind it, before the
    // 150 is read: plain passive connections, until a server dropped such data.
    bool takesEarlyData() const { return params_.passive && !tls_ && !earlyDataDropped_; }
    // The data connection of an upload sent early was closed or reset before the server
    // answered its command: the server dropped the data.
    void earlyDataDropped();

    // TYPE A ('A') or TYPE I ('I'), sent only when it changes.
    Result setType(char type);
    // Opens the data connection for COMMAND (STOR, RETR, LIST, MLSD ...) and reads the
    // preliminary reply. COMPLETED is set when the server answered 2xx without data.
    // DATA is replaced by the new stream.
    Result openData(std::string_view command, std::unique_ptr<net::Stream>& data, bool& completed);
    // openData() for an upload whose data go right behind COMMAND (takesEarlyData()): the
    // command is sent once the data connection is up, and its preliminary reply is left
    // for readPreliminary().
    Result openDataEarly(std::string_view command, std::unique_ptr<net::Stream>& data);
    // Reads the preliminary reply left by openDataEarly() into R; while it is due, DATA
    // (its upload's connection) closing or being reset ends the wait: the server dropped
    // the data (ErrorKind::ConnectionLost, earlyDataDropped()).
    Result readPreliminary(Reply& r, net::Stream& data);

    // The server's last reply, whole (a password it quoted is hidden). Never blocks.
    const std::string& lastReply() const { return lastReply_; }
    // TEXT (a reply of this connection's server) with the login's password hidden.
    std::string hidePassword(std::string_view text) const;
    // True when the last open() failed because the server refused the user or the
    // password (a 5xx reply to USER or PASS), not because it could not be reached.
    bool loginRefused() const { return loginRefused_; }
    // The hook every wait of this connection calls, and of the streams and name lookups it
    // makes (ftp/Wait.h); empty: none. Takes effect on the open connection too.
    void setWaitHook(net::WaitHook hook);
    bool hasMlsd() const { return mlsd_; }
    // FEAT listed SIZE, and REST STREAM (an upload may restart at an offset).
    bool hasSize() const { return size_; }
    bool hasRestStream() const { return restStream_; }
    void dropMlsd() { mlsd_ = false; }
    // The folder to return to when the connection is reopened.
    void rememberDirectory(std::string path) { directory_ = std::move(path); }
    const std::string& directory() const { return directory_; }
    bool isOpen() const { return stream_ && stream_->isOpen() && !broken_; }
    // What the last open (or reopen) found about TLS. Never blocks.
    const TlsOutcome& tlsOutcome() const { return tlsOutcome_; }

  private:
    Result connect();
    Result login();
    Result passiveData(std::unique_ptr<net::Stream>& data);
    Result activeData(net::Listener& listener);
    // Waits for the server's active-mode data connection; connections from any other
    // address are reset. Bounded by Timeouts::dataMs.
    Result acceptFromPeer(net::Listener& listener, std::unique_ptr<net::Stream>& data);
    void closeStream();
    // The name the server's certificate must carry.
    const std::string& tlsName() const {
        return params_.tls.serverName.empty() ? params_.host : params_.tls.serverName;
    }
    // Runs the TLS handshake on the control connection and judges the certificate.
    Result startTls();
    // Takes or refuses PEER's certificate by the settings; records the outcome.
    Result acceptCertificate(const net::TlsPeer& peer);
    // Runs TLS over the data connection DATA, resuming the control connection's session.
    Result protectData(std::unique_ptr<net::Stream>& data);
    // Sends two NOOPs in one write: pipelining works when both replies come. A server
    // that answers only one is reconnected and gets lock-step for the session.
    Result tryPipelining();
    // The reply R to an EPSV sent ahead: its port serves the next data connection.
    void takePreparedEpsv(const Reply& r);
    // Sends LINES (each ending in CRLF) in one write.
    Result sendLines(const std::string& lines);

    std::unique_ptr<net::Stream> stream_;
    std::shared_ptr<net::TlsContext> tlsContext_;  // of this open, shared with data connections
    net::TlsStream* tls_ = nullptr;                // stream_, while it runs TLS
    TlsOutcome tlsOutcome_;
    net::Address peer_;
    LoginParams params_;
    std::string directory_;
    std::string lastReply_;
    std::string openFailure_;
    std::chrono::steady_clock::time_point lastUse_;
    char type_ = 0;  // 0: not sent on this connection yet
    net::WaitHook waitHook_;
    bool broken_ = false;
    bool loginRefused_ = false;
    bool mlsd_ = false;
    bool size_ = false;
    bool restStream_ = false;
    bool epsvRefused_ = false;
    bool eprtRefused_ = false;
    // The reply to a command sent behind an upload's data (see sendBehindData()).
    void readReplyBehindData(Reply& verdict);
    // How long a reply may come after the one before it when both were sent together.
    int pipelinedWaitMs() const;
    // How long the verdict may come after the server ended an upload's connection.
    int droppedDataWaitMs() const;

    // Whether this server takes pipelined commands; kept across reopens, tried again
    // after a new login, as are the two below.
    enum class Pipelining { Untried, Works, Broken } pipelining_ = Pipelining::Untried;
    std::chrono::milliseconds probeRoundTrip_{0};  // of the pipelining probe
    bool behindDataBroken_ = false;   // answered a command behind the data early or wrongly
    bool earlyDataDropped_ = false;   // dropped the data sent before its 150
    std::string behindData_;          // sent behind the data; its reply follows the verdict
    std::string behindDataAnswered_;  // that command, answered in order after a success
    Reply behindDataReply_;
    // The port of an EPSV sent ahead (0: none), and when its reply came.
    uint16_t preparedPort_ = 0;
    std::chrono::steady_clock::time_point preparedAt_;
};

}  // namespace ftp
