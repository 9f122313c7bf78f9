#pragma once
// What can go wrong in the FTP library, and the one place that turns it into the words of
// the program's messages: what failed, where and why, never a bare number.
#include <cstdint>
#include <string>
#include <string_view>

namespace ftp {

enum class ErrorKind : uint8_t {
    None,
    LocalFileMissing,    // a local file or folder is missing
    LocalAccessDenied,   // a local file may not be opened
    LocalWriteFault,     // a local file cannot be written
    LocalReadFault,      // a local file cannot be read
    LocalFileExists,     // the local file exists already
    NoSession,           // no session, or it was closed
    InvalidText,         // CR, LF or NUL in a text; an empty name
    FolderNameTooLong,   // a remote folder name is too long
    Timeout,             // connect, reply or data timed out
    Refused,             // the server sent an error reply (Result::replyCode)
    NameNotResolved,     // the host name is unknown
    Cancelled,           // the host's wait hook ended a wait
    CannotConnect,       // refused or unreachable
    ConnectionLost,      // the connection broke
    TransferInProgress,  // a transfer is still open
    BadReply,            // a reply we cannot read
    SizeMismatch,        // the server holds another size than was sent
    // TLS (FTPS). Result::text holds the details (OpenSSL's reason, the fingerprints, the
    // server's reply).
    TlsCertificateDate,  // expired or not yet valid
    TlsNameMismatch,     // issued for another host or address
    TlsUntrusted,        // unknown issuer or otherwise unverified
    TlsHandshake,        // the control connection's TLS failed
    TlsPinMismatch,      // not the pinned certificate
    TlsNotOffered,       // the server refused AUTH TLS or PROT P
    TlsData,             // a data connection's TLS failed
};

// What failed, where and why, in words: "Connection to 10.0.0.5:21 lost while sending
// call-17.wav (1.2 of 3.0 MB sent)". WHERE is the server as "HOST:PORT" (empty: "the
// server"), DOING what was under way ("sending call-17.wav"; empty: nothing is added),
// DETAIL what the lower layer said (a TLS failure's reason, the server's reply), after ": ".
// No number and no line end. DETAIL must hold no password. Never blocks.
std::string ErrorMessage(ErrorKind kind, std::string_view where, std::string_view doing,
                         std::string_view detail);

}  // namespace ftp
