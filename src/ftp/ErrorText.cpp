#include "ftp/ErrorText.h"

namespace ftp {
namespace {

struct Described {
    int number;
    const char* text;  // nullptr: the number alone
};

Described Describe(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None:
            return {0, nullptr};
        case ErrorKind::LocalFileMissing:
            return {2, nullptr};
        case ErrorKind::LocalAccessDenied:
            return {5, nullptr};
        case ErrorKind::NoSession:
            return {6, "The handle is invalid.\r\n"};
        case ErrorKind::LocalWriteFault:
            return {29, nullptr};
        case ErrorKind::LocalReadFault:
            return {30, nullptr};
        case ErrorKind::LocalFileExists:
            return {80, nullptr};
        case ErrorKind::InvalidText:
            return {87, "The parameter is incorrect.\r\n"};
        case ErrorKind::FolderNameTooLong:
            return {122, nullptr};
        case ErrorKind::Timeout:
            return {12002, "The operation timed out\r\n"};
        case ErrorKind::Refused:
            return {12003, "An extended error was returned from the server.\r\n"};
        case ErrorKind::NameNotResolved:
            return {12007, "The server name or address could not be resolved\r\n"};
        case ErrorKind::Cancelled:
            return {12017, "The operation was canceled\r\n"};
        case ErrorKind::CannotConnect:
            return {12029, "A connection with the server could not be established\r\n"};
        case ErrorKind::ConnectionLost:
            return {12030, "The connection with the server was terminated abnormally\r\n"};
        case ErrorKind::TransferInProgress:
            return {12110, "There is already an FTP request in progress with this session.\r\n"};
        case ErrorKind::BadReply:
        case ErrorKind::SizeMismatch:
            return {12152, "The server returned an invalid or unrecognized response\r\n"};
        case ErrorKind::TlsCertificateDate:
            return {12037, "The server's certificate has expired or is not yet valid\r\n"};
        case ErrorKind::TlsNameMismatch:
            return {12038, "The server's certificate was issued for another name\r\n"};
        case ErrorKind::TlsUntrusted:
            return {12045, "The server's certificate could not be verified\r\n"};
        case ErrorKind::TlsHandshake:
            return {12157, "The TLS handshake with the server failed\r\n"};
        case ErrorKind::TlsPinMismatch:
            return {12169, "The server's certificate does not match the pinned fingerprint\r\n"};
        case ErrorKind::TlsNotOffered:
            return {12180, "The server does not offer the TLS that the configuration requires\r\n"};
        case ErrorKind::TlsData:
            return {12181, "The TLS connection for the data transfer failed\r\n"};
    }
    return {0, nullptr};
}

}  // namespace

std::string ErrorMessage(std::string_view operation, ErrorKind kind, std::string_view detail) {
    const Described d = Describe(kind);
    std::string text = d.text ? d.text : "";
    if (!detail.empty() && text.size() >= 2) {
        text.resize(text.size() - 2);
        text.append(": ").append(detail).append("\r\n");
    }
    return std::string(operation) + " error code: " + std::to_string(d.number) +
           " Message: " + text;
}

}  // namespace ftp
