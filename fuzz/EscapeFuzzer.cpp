// store's EscapeControls and PrintableLine, the last step of every server or file text
// shown to a person (activity log, stderr, ctl output): whatever the bytes, what comes out
// holds no control character a terminal acts on (C0 but an allowed TAB, DEL, C1 as a
// UTF-8 character or as a lone byte), and a text without any comes out unchanged.
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/Text.h"

namespace {

// The length of the well-formed UTF-8 sequence of 2 to 4 bytes at S[I], or 0; its code
// point in CP.
size_t Utf8At(std::string_view s, size_t i, unsigned& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned c = b(0);
    const size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                     : c >= 0xe0 && c <= 0xef ? 3
                     : c >= 0xf0 && c <= 0xf4 ? 4
                                              : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b(k) & 0x3f);
    }
    const unsigned min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// True when TEXT holds something a terminal could act on.
bool HasControls(std::string_view text, bool tabAllowed) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && !(c == '\t' && tabAllowed)) || c == 0x7f) return true;
        unsigned cp = 0;
        if (const size_t n = Utf8At(text, i, cp); n > 0) {
            if (cp >= 0x80 && cp <= 0x9f) return true;
            i += n;
            continue;
        }
        if (c >= 0x80 && c <= 0x9f) return true;
        ++i;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool escapeTabs : {false, true}) {
        const std::string out = store::EscapeControls(text, escapeTabs);
        if (HasControls(out, !escapeTabs)) std::abort();
        if (!HasControls(text, !escapeTabs) && out != text) std::abort();
    }
    const std::string line = store::PrintableLine(text);
    if (HasControls(line, true) || (!line.empty() && line.back() == ' ')) std::abort();
    return 0;
}
