#include "ftp/ErrorText.h"

namespace ftp {
namespace {

// KIND in words; "%" stands for the server ("HOST:PORT").
const char* Describe(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None:
            return "No failure";
        case ErrorKind::LocalFileMissing:
            return "Local file missing";
        case ErrorKind::LocalAccessDenied:
            return "Local file may not be opened";
        case ErrorKind::NoSession:
            return "Not connected to %";
        case ErrorKind::LocalWriteFault:
            return "Cannot write the local file";
        case ErrorKind::LocalReadFault:
            return "Cannot read the local file";
        case ErrorKind::LocalFileExists:
            return "Local file exists already";
        case ErrorKind::InvalidText:
            return "Name is empty or holds CR, LF or NUL";
        case ErrorKind::FolderNameTooLong:
            return "Remote folder name too long";
        case ErrorKind::Timeout:
            return "Connection to % timed out";
        case ErrorKind::Refused:
            return "Server % refused";
        case ErrorKind::NameNotResolved:
            return "Cannot find the server %: unknown host name";
        case ErrorKind::Cancelled:
            return "Stopped";
        case ErrorKind::CannotConnect:
            return "Cannot connect to %";
        case ErrorKind::ConnectionLost:
            return "Connection to % lost";
        case ErrorKind::TransferInProgress:
            return "Another transfer is still open with %";
        case ErrorKind::BadReply:
            return "Unreadable reply from %";
        case ErrorKind::SizeMismatch:
            return "Server % holds another size than was sent";
        case ErrorKind::TlsCertificateDate:
            return "Certificate of % refused: expired or not yet valid";
        case ErrorKind::TlsNameMismatch:
            return "Certificate of % refused: issued for another name";
        case ErrorKind::TlsUntrusted:
            return "Certificate of % refused: it could not be verified";
        case ErrorKind::TlsHandshake:
            return "TLS handshake with % failed";
        case ErrorKind::TlsPinMismatch:
            return "Certificate of % refused: not the pinned one";
        case ErrorKind::TlsNotOffered:
            return "Server % does not offer the TLS the configuration requires";
        case ErrorKind::TlsData:
            return "TLS of the data connection with % failed";
    }
    return "Unknown failure";
}

}  // namespace

std::string ErrorMessage(ErrorKind kind, std::string_view where, std::string_view doing,
                         std::string_view detail) {
    std::string text = Describe(kind);
    if (const size_t at = text.find('%'); at != std::string::npos) {
        // "Server % refused" reads "The server refused" without a place.
        if (where.empty() && at >= 7 && text.compare(at - 7, 7, "Server ") == 0) {
            text.replace(at - 7, 8, "The server ");
        } else {
            text.replace(at, 1, where.empty() ? std::string_view("the server") : where);
        }
    }
    // "Server H refused sending x" names what it refused; anything else failed during it.
    if (!doing.empty()) {
        text.append(kind == ErrorKind::Refused ? " " : " while ");
        // A name refused for its CR or LF must not split the message's line.
        for (const char c : doing) {
            text += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\0' ? "\\0" : std::string(1, c);
        }
    }
    if (!detail.empty()) text.append(": ").append(detail);
    return text;
}

}  // namespace ftp
