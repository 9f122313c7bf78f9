#pragma once
// The error codes of the FTP layer and their message table. The numbers are those of the
// Windows internet library where the meaning matches, so operators can look them up.
#include <cstdint>

namespace inet {

inline constexpr uint32_t kErrorInvalidHandle = 6;           // handle closed or never opened
inline constexpr uint32_t kErrorNoMoreFiles = 18;            // a search found nothing (more)
inline constexpr uint32_t kErrorInvalidParameter = 87;       // CR, LF or NUL in a text; bad value
inline constexpr uint32_t kErrorTimeout = 12002;             // connect, reply or data timed out
inline constexpr uint32_t kErrorExtended = 12003;            // the server sent an error reply
inline constexpr uint32_t kErrorNameNotResolved = 12007;     // the host name is unknown
inline constexpr uint32_t kErrorCannotConnect = 12029;       // refused or unreachable
inline constexpr uint32_t kErrorConnectionAborted = 12030;   // the connection broke
inline constexpr uint32_t kErrorTransferInProgress = 12110;  // a remote file is still open
inline constexpr uint32_t kErrorInvalidResponse = 12152;     // a reply we cannot read

// The short English text of CODE, ending in CRLF; nullptr for a code the table lacks.
// Never blocks.
const char* ErrorText(uint32_t code);

}  // namespace inet
