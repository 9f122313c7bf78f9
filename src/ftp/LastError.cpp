#include "ftp/LastError.h"

namespace inet {
namespace {
thread_local uint32_t tLastError = 0;
thread_local std::string tLastResponse;
}  // namespace

void SetLastErrorCode(uint32_t code) { tLastError = code; }
uint32_t LastErrorCode() { return tLastError; }
void NoteResponse(std::string text) { tLastResponse = std::move(text); }
const std::string& LastResponse() { return tLastResponse; }

}  // namespace inet
