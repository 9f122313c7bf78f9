// The character set comes from the process locale, which the program sets once with
// setlocale(LC_ALL, "") at start-up; this library never changes the locale itself.
#include "store/Text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace store {

namespace {

bool IsUtf8Name(std::string_view name) {
    return name == "UTF-8" || name == "utf-8" || name == "UTF8" || name == "utf8";
}

// Length of the UTF-8 sequence that starts with LEAD (1 for a stray byte).
std::size_t Utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// Converts IN from charset FROM to charset TO. A character that cannot be converted
// becomes '?' and the conversion goes on after it; FROMUTF8 says how long it is.
std::string Convert(std::string_view in, const char* to, const char* from, bool fromUtf8) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    std::size_t used = 0;
    while (srcLeft > 0) {
        char* dst = out.data() + used;
        std::size_t dstLeft = out.size() - used;
        const std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        used = out.size() - dstLeft;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL (a truncated sequence at the end): replace one character.
        std::size_t skip =
            fromUtf8 ? Utf8SequenceLength(static_cast<unsigned char>(*src)) : std::size_t{1};
        if (skip > srcLeft) skip = srcLeft;
        src += skip;
        srcLeft -= skip;
        if (used == out.size()) out.resize(out.size() * 2);
        out[used++] = '?';
    }
    // Flush any shift state of stateful encodings.
    for (;;) {
        char* dst = out.data() + used;
        std::size_t dstLeft = out.size() - used;
        const std::size_t rc = ::iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        used = out.size() - dstLeft;
        if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) break;
        out.resize(out.size() * 2);
    }
    ::iconv_close(cd);
    out.resize(used);
    return out;
}

void AppendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

// Length of the UTF-8 sequence at TEXT[i], 0 when it is not a well-formed one (an
// overlong form, a surrogate or past U+10FFFF is not: its bytes are lone bytes).
std::size_t SequenceLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > text.size()) return 0;
    // The second byte's range where the lead byte alone does not settle it.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const unsigned char low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    }
    return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LocaleCharset() {
    const char* name = ::nl_langinfo(CODESET);
    if (name == nullptr || *name == '\0' || std::strcmp(name, "ANSI_X3.4-1968") == 0 ||
        std::strcmp(name, "ASCII") == 0 || std::strcmp(name, "US-ASCII") == 0) {
        return "UTF-8";
    }
    return name;
}

std::string ToLocaleText(std::string_view utf8) {
    const std::string charset = LocaleCharset();
    if (IsUtf8Name(charset)) return std::string(utf8);
    return Convert(utf8, charset.c_str(), "UTF-8", true);
}

std::string FromLocaleText(std::string_view local) {
    const std::string charset = LocaleCharset();
    if (IsUtf8Name(charset)) return std::string(local);
    return Convert(local, "UTF-8", charset.c_str(), false);
}

// "%x %X" follows LC_TIME, which the program takes from the environment at start-up. Its
// names (a Chinese or Japanese date) come in the locale's character set; the store holds
// UTF-8 text.
std::string FormatGeneralDate(clk::TimePoint t) {
    return FromLocaleText(clk::FormatLocal(t, "%x %X"));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string AsciiLower(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = LowerAscii(c);
    return lower;
}

std::string TrimSpaces(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(' ');
    return std::string(s.substr(first, last - first + 1));
}

// Like BASIC's Val of the leading part: blanks, an optional sign, digits, an optional
// fraction and an optional exponent. A value too large for a double gives +-infinity, so
// a caller that needs a small integer reports the overflow.
double LeadingNumber(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t mantissa = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    bool digits = i > mantissa;
    if (i < s.size() && s[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        digits = digits || i > fraction;
    }
    if (!digits) return 0;
    std::size_t end = i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const std::size_t expDigits = j;
        while (j < s.size() && IsDigit(s[j])) ++j;
        if (j > expDigits) end = j;
    }
    // from_chars wants a digit first: ".5" is read as "0.5".
    std::string number = s[mantissa] == '.' ? "0" : "";
    number.append(s.substr(mantissa, end - mantissa));
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Either far too large or a tiny fraction: tell them apart by the exponent sign.
        const auto e = number.find_first_of("eE");
        const bool tiny = e != std::string::npos && e + 1 < number.size() && number[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

std::string EscapeControls(std::string_view text, bool escapeTabs) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && (c != '\t' || escapeTabs)) || c == 0x7f) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = SequenceLength(text, i);
        if (n == 0) {
            // A lone byte: 0x80..0x9f are the C1 controls to an 8-bit terminal.
            if (c <= 0x9f) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xc2 && second <= 0x9f) {  // U+0080..U+009F
            AppendEscaped(out, c);
            AppendEscaped(out, second);
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string PrintableLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return EscapeControls(line, false);
}

}  // namespace store
