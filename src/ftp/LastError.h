#pragma once
// The FTP layer's per-thread state that its callers read after a failure: the last error
// code and the server's last reply, as the Windows internet library keeps them.
#include <cstdint>
#include <string>

namespace inet {

void SetLastErrorCode(uint32_t code);
uint32_t LastErrorCode();

// Every reply read from a server is noted here, whole (its lines, each ending in CRLF).
void NoteResponse(std::string text);
const std::string& LastResponse();

}  // namespace inet
