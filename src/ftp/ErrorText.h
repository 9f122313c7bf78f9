#pragma once
// What can go wrong in the FTP library, and the one place that turns it into the words
// and numbers of the program's messages. Operators know the numbers from the messages
// and logs: they never change, and nothing but the message reads them.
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

// "OPERATION error code: N Message: TEXT": N is KIND's number, TEXT its short English
// text ending in CRLF (empty for the local file kinds), with ": DETAIL" before the CRLF
// when DETAIL is not empty. DETAIL must hold no password. Never blocks.
std::string ErrorMessage(std::string_view operation, ErrorKind kind, std::string_view detail);

}  // namespace ftp
