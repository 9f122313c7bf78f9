// ftp::NormalizeFingerprint, which turns a --pin value or a stored "Pin" into what the
// certificate's fingerprint is compared with: 64 upper-case hex digits or nothing, the
// same digits the text held, and stable through the colon form that is shown.
#include <cctype>
#include <cstdlib>
#include <string>

#include "ftp/TlsSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string pin = ftp::NormalizeFingerprint(text);

    std::string digits;
    bool onlyHex = true;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) onlyHex = false;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool valid = onlyHex && digits.size() == 64;
    if (valid != !pin.empty()) std::abort();
    if (!valid) return 0;
    if (pin != digits) std::abort();
    for (char c : pin) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) std::abort();
    }
    const std::string colons = ftp::ColonFingerprint(pin);
    if (colons.size() != 95 || ftp::NormalizeFingerprint(colons) != pin) std::abort();
    if (ftp::NormalizeFingerprint(pin) != pin) std::abort();
    return 0;
}
