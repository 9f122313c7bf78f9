#pragma once
// The one result type of the FTP library: what went wrong (ErrorKind::None for success),
// the server's reply code when it refused, and the words that go with it.
#include <string>
#include <utility>

#include "ftp/ErrorText.h"

namespace ftp {

struct Result {
    ErrorKind kind = ErrorKind::None;
    int reply = 0;  // Refused: the server's three-digit reply code; otherwise 0
    // Refused: every line of the reply, each ending in CRLF; a TLS kind: what failed, in
    // words (never a password); otherwise empty.
    std::string text;

    bool ok() const { return kind == ErrorKind::None; }
    bool refused() const { return kind == ErrorKind::Refused; }
    // The server's reply code for a refusal, else 0.
    int replyCode() const { return reply; }
    static Result Success() { return {}; }
    static Result Failure(ErrorKind kind, std::string detail = {}) {
        return {kind, 0, std::move(detail)};
    }
    static Result Refused(int replyCode, std::string reply) {
        return {ErrorKind::Refused, replyCode, std::move(reply)};
    }
};

}  // namespace ftp
