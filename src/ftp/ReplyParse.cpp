#include "ftp/ReplyParse.h"

#include <cctype>
#include <cstdio>

namespace ftp {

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
    size_t start = 4;
    while (start < text.size() && !std::isdigit(static_cast<unsigned char>(text[start]))) ++start;
    unsigned v[6];
    if (std::sscanf(text.c_str() + start, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6) {
        return false;
    }
    if (v[4] > 255 || v[5] > 255 || (v[4] == 0 && v[5] == 0)) return false;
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
