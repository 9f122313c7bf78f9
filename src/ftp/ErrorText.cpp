#include "ftp/ErrorText.h"

namespace ftp {

const char* ErrorText(int code) {
    switch (code) {
        case kErrorInvalidHandle:
            return "The handle is invalid.\r\n";
        case kErrorNoMoreFiles:
            return "There are no more files.\r\n";
        case kErrorInvalidParameter:
            return "The parameter is incorrect.\r\n";
        case kErrorTimeout:
            return "The operation timed out\r\n";
        case kErrorExtended:
            return "An extended error was returned from the server.\r\n";
        case kErrorNameNotResolved:
            return "The server name or address could not be resolved\r\n";
        case kErrorOperationCancelled:
            return "The operation was canceled\r\n";
        case kErrorCannotConnect:
            return "A connection with the server could not be established\r\n";
        case kErrorConnectionAborted:
            return "The connection with the server was terminated abnormally\r\n";
        case kErrorTransferInProgress:
            return "There is already an FTP request in progress with this session.\r\n";
        case kErrorInvalidResponse:
            return "The server returned an invalid or unrecognized response\r\n";
        case kErrorTlsCertificateDate:
            return "The server's certificate has expired or is not yet valid\r\n";
        case kErrorTlsNameMismatch:
            return "The server's certificate was issued for another name\r\n";
        case kErrorTlsUntrusted:
            return "The server's certificate could not be verified\r\n";
        case kErrorTlsHandshake:
            return "The TLS handshake with the server failed\r\n";
        case kErrorTlsPinMismatch:
            return "The server's certificate does not match the pinned fingerprint\r\n";
        case kErrorTlsNotOffered:
            return "The server does not offer the TLS that the configuration requires\r\n";
        case kErrorTlsData:
            return "The TLS connection for the data transfer failed\r\n";
        default:
            return nullptr;
    }
}

}  // namespace ftp
