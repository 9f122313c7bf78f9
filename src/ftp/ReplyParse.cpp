#include "ReplyParse.h"

#include <algorithm>
#include <cctype>

namespace ftp {
namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool ParseEpsv(const std::string& text, uint16_t& port) {
    size_t open = text.find('(');
    if (open == std::string::npos || open + 4 >= text.size()) return false;
    char d = text[open + 1];
    unsigned value = 0;
    size_t i = open + 1;
    if (text[i] != d || text[i + 1] != d || text[i + 2] != d) return false;
    i += 3;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 65535) return false;
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= text.size() || text[i] != d || value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool ParsePasv(const std::string& text, uint16_t& port) {
    size_t i = std::min<size_t>(4, text.size());
    while (i < text.size() && !IsDigit(text[i])) ++i;
    unsigned v[6] = {};
    for (int n = 0; n < 6; ++n) {
        if (n > 0) {
            if (i >= text.size() || text[i] != ',') return false;
            ++i;
            while (i < text.size() && text[i] == ' ') ++i;
        }
        if (i >= text.size() || !IsDigit(text[i])) return false;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            if (n < 4) continue;  // the host's numbers are skipped
            v[n] = v[n] * 10 + static_cast<unsigned>(text[i] - '0');
            if (v[n] > 255) return false;  // however many digits: no wrap-around
        }
    }
    if (v[4] == 0 && v[5] == 0) return false;
    port = static_cast<uint16_t>(v[4] * 256 + v[5]);
    return true;
}

bool QuotedPath(const std::string& text, std::string& out) {
    size_t i = text.find('"');
    if (i == std::string::npos) return false;
    out.clear();
    for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                out += '"';
                ++i;
                continue;
            }
            return true;
        }
        out += text[i];
    }
    return false;
}

}  // namespace ftp
