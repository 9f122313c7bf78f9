#pragma once
// The one result type of the FTP library: an error code of ErrorText.h (0 for success)
// and, when the server refused (kErrorExtended), the server's reply.
#include <cstddef>
#include <string>
#include <utility>

#include "ftp/ErrorText.h"

namespace ftp {

struct Result {
    int code = 0;
    // kErrorExtended: every line of the reply, each ending in CRLF; a TLS code: what
    // failed, in words (never a password); otherwise empty.
    std::string text;

    bool ok() const { return code == 0; }
    // The three-digit code of the server's reply for a refusal (kErrorExtended), else 0.
    int replyCode() const {
        if (code != kErrorExtended || text.size() < 3) return 0;
        int n = 0;
        for (size_t i = 0; i < 3; ++i) {
            if (text[i] < '0' || text[i] > '9') return 0;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    }
    static Result Success() { return {}; }
    static Result Failure(int code) { return {code, {}}; }
    static Result Refused(std::string reply) { return {kErrorExtended, std::move(reply)}; }
    static Result Failure(int code, std::string detail) { return {code, std::move(detail)}; }
};

}  // namespace ftp
