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
        default:
            return nullptr;
    }
}

}  // namespace ftp
