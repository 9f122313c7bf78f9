#pragma once
// The one result type of the SFTP library: what went wrong (ErrorKind::None for success),
// the SFTP status code when the server answered with one, and the words that go with it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sftp {

enum class ErrorKind : uint8_t {
    None,
    NameNotResolved,  // the host name is unknown
    CannotConnect,    // nothing listens there, or no route
    Timeout,          // a wait passed its timeout without progress
    Cancelled,        // the host's wait hook ended a wait
    ConnectionLost,   // the connection or the SFTP channel broke
    Handshake,        // no common algorithm, or the SSH handshake failed otherwise
    HostKeyUnknown,   // no pin, and the caller does not trust a new key
    HostKeyMismatch,  // not the pinned host key (text: both fingerprints)
    LoginRefused,     // neither the identity file nor the password was accepted
    Refused,          // the server refused the path: no such file or folder, permission denied
    Failure,          // the server failed the request (a full disk, an I/O error)
    SizeMismatch,     // the server holds another size than was sent
    NoSession,        // no session, or it was closed
    LocalFile,        // a local file cannot be read
    Protocol,         // the server broke the SFTP protocol
};

struct Result {
    ErrorKind kind = ErrorKind::None;
    uint32_t status = 0;  // the SFTP status code when the server answered with one
    std::string text;     // what failed, in words (never a password)

    bool ok() const { return kind == ErrorKind::None; }
    static Result Success() { return {}; }
    static Result Failure(ErrorKind kind, std::string text) { return {kind, 0, std::move(text)}; }
};

// KIND in a few words ("permission denied" comes from the status instead).
std::string_view KindText(ErrorKind kind);
// "OPERATION: TEXT", or OPERATION and KindText when the result has no text.
std::string Message(std::string_view operation, const Result& result);

}  // namespace sftp
