#pragma once
// One FTP session: a control connection opened with a login, the remote file and folder
// commands, and the idle check and reopening before each of them. At most one Transfer
// is open on a session at a time; other commands wait for it (ErrorKind::TransferInProgress).
// Texts that would reach the server (host, user, password, names) must not hold CR, LF or
// NUL: such a call fails with ErrorKind::InvalidText and sends nothing. Without an open
// session every command fails with ErrorKind::NoSession.
// Blocking: see Timeouts.h. One thread.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "ControlConnection.h"
#include "ftp/ListParser.h"
#include "ftp/Result.h"

namespace ftp {

class Transfer;

class Session {
  public:
    Session() = default;
    ~Session();  // close()
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Closes what is open, then connects to HOST:PORT (0 means 21) and logs in. PASSIVE
    // picks the data connection mode for the whole session, TLS its use of TLS (see
    // TlsSettings.h; tlsOutcome() tells what the login found, also when it failed).
    Result open(std::string_view host, uint16_t port, std::string_view user,
                std::string_view password, bool passive, const TlsSettings& tls = {});
    // Ends a transfer still open (its next call fails with ErrorKind::NoSession), sends
    // QUIT and closes. Never fails.
    void close();
    // True from a successful open() until close(); a connection the server dropped in
    // between is reopened by the next command.
    bool isOpen() const { return open_; }

    // RNFR EXISTING, RNTO NEWNAME. SOURCETAKEN (when given) tells whether the server took
    // the RNFR (350), so that a refusal can be told apart: of the source or of the target.
    Result rename(std::string_view existing, std::string_view newName, bool* sourceTaken = nullptr);
    Result makeDirectory(std::string_view directory);
    Result removeDirectory(std::string_view directory);
    Result deleteFile(std::string_view name);
    // CWD, and the absolute folder remembered for a reopened connection.
    Result changeDirectory(std::string_view directory);
    // PWD: the folder into OUT.
    Result currentDirectory(std::string& out);
    // SIZE in binary type (TYPE I): the bytes of NAME on the server into OUT.
    Result fileSize(std::string_view name, int64_t& out);
    // The size of NAME told by a SIZE sent behind an upload's data (Transfer::askBehindData)
    // and answered in order after the upload's success; false when there is none.
    bool sizeAnsweredBehindData(std::string_view name, int64_t& out);
    // Such a size was wrong where SIZE asked alone was right: none of them for this server.
    void distrustSizesBehindData() { control_.distrustRepliesBehindData(); }
    // Whether a small upload's data may go right behind its command (see Transfer::start).
    bool takesEarlyData() const { return control_.takesEarlyData(); }
    // MLST NAME: the facts of that one entry into OUT (refused unless the server offers
    // MLST, see hasMlst()).
    Result fileFacts(std::string_view name, ListEntry& out);
    // NOOP now, however recently the connection was used; a connection found gone is
    // reopened once (login and folder). Fails when it cannot be reopened.
    Result check();

    // What the server offered at login (FEAT).
    bool hasSize() const { return control_.hasSize(); }
    bool hasRestStream() const { return control_.hasRestStream(); }
    bool hasMlst() const { return control_.hasMlsd(); }
    // True while the control connection itself is up: a command now needs no reopening.
    bool connectionUp() const { return open_ && control_.isOpen(); }

    // The server's last reply on this session, whole (a password it quoted is hidden).
    // Never blocks.
    const std::string& lastReply() const { return control_.lastReply(); }
    // What the last login (a reopen included) found about TLS. Never blocks.
    const TlsOutcome& tlsOutcome() const { return control_.tlsOutcome(); }
    // Why the last open() failed, in words (ControlConnection::openFailure).
    const std::string& openFailure() const { return control_.openFailure(); }
    // The server as "HOST:PORT", for messages (empty before the first open()).
    std::string where() const { return control_.where(); }
    // TEXT, a reply of the server, with the login's password hidden.
    std::string hidePassword(std::string_view text) const { return control_.hidePassword(text); }
    // True when the last open() failed because the server refused the login.
    bool loginRefused() const { return control_.loginRefused(); }
    // The hook that every wait of the session calls (ftp/Wait.h); empty: none.
    void setWaitHook(net::WaitHook hook) { control_.setWaitHook(std::move(hook)); }

  private:
    friend class Transfer;
    friend class Listing;
    // Checks TEXTS and the state and makes the connection ready for a command.
    Result prepare(std::initializer_list<std::string_view> texts);
    Result simple(std::string_view verb, std::string_view argument);

    ControlConnection control_;
    Transfer* transfer_ = nullptr;  // the open transfer, owned by its caller
    bool open_ = false;
};

}  // namespace ftp
