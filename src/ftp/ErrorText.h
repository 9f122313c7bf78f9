#pragma once
// The error codes of the FTP library and their message table. The numbers are the ones
// operators know from the program's messages and logs; they never change.
#include <cstdint>

namespace ftp {

inline constexpr int kErrorFileNotFound = 2;            // a local file or folder is missing
inline constexpr int kErrorAccessDenied = 5;            // a local file may not be opened
inline constexpr int kErrorInvalidHandle = 6;           // no session, or it was closed
inline constexpr int kErrorNoMoreFiles = 18;            // a search found nothing (more)
inline constexpr int kErrorWriteFault = 29;             // a local file cannot be written
inline constexpr int kErrorReadFault = 30;              // a local file cannot be read
inline constexpr int kErrorFileExists = 80;             // the local file exists already
inline constexpr int kErrorInvalidParameter = 87;       // CR, LF or NUL in a text; bad value
inline constexpr int kErrorBufferTooSmall = 122;        // a remote folder name is too long
inline constexpr int kErrorTimeout = 12002;             // connect, reply or data timed out
inline constexpr int kErrorExtended = 12003;            // the server sent an error reply
inline constexpr int kErrorNameNotResolved = 12007;     // the host name is unknown
inline constexpr int kErrorOperationCancelled = 12017;  // the host's wait hook ended a wait
inline constexpr int kErrorCannotConnect = 12029;       // refused or unreachable
inline constexpr int kErrorConnectionAborted = 12030;   // the connection broke
inline constexpr int kErrorTransferInProgress = 12110;  // a transfer is still open
inline constexpr int kErrorInvalidResponse = 12152;     // a reply we cannot read
// TLS (FTPS). Result::text holds the details (OpenSSL's reason, the fingerprints, the
// server's reply).
inline constexpr int kErrorTlsCertificateDate = 12037;  // expired or not yet valid
inline constexpr int kErrorTlsNameMismatch = 12038;     // issued for another host or address
inline constexpr int kErrorTlsUntrusted = 12045;        // unknown issuer or otherwise unverified
inline constexpr int kErrorTlsHandshake = 12157;        // the control connection's TLS failed
inline constexpr int kErrorTlsPinMismatch = 12169;      // not the pinned certificate
inline constexpr int kErrorTlsNotOffered = 12180;       // the server refused AUTH TLS or PROT P
inline constexpr int kErrorTlsData = 12181;             // a data connection's TLS failed

// The short English text of CODE, ending in CRLF; nullptr for a code the table lacks.
// Never blocks.
const char* ErrorText(int code);

}  // namespace ftp
