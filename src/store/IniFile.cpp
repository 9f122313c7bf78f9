#include "store/IniFile.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "store/Text.h"

namespace store {

namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// Keeps at most MAXCHARS characters, never cutting a UTF-8 sequence in two.
std::string TruncateChars(std::string_view s, std::size_t maxChars) {
    std::size_t chars = 0, i = 0;
    while (i < s.size() && chars < maxChars) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(s.substr(0, i));
}

// The value of KEY in [SECTION], as the platform's profile read returns it: surrounding
// blanks removed, then one pair of enclosing double quotes. The first match wins.
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string& value) {
    bool inSection = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            inSection = close != std::string_view::npos &&
                        EqualsNoCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || !EqualsNoCase(Trim(line.substr(0, eq)), key)) {
            continue;
        }
        std::string_view v = Trim(line.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        value.assign(v);
        return true;
    }
    return false;
}

}  // namespace

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue,
                          std::size_t bufferSize) {
    const std::size_t maxChars = bufferSize == 0 ? 0 : bufferSize - 1;
    std::ifstream in(path, std::ios::binary);
    if (!in) return TruncateChars(defaultValue, maxChars);
    std::ostringstream raw;
    raw << in.rdbuf();
    std::string text = FromLocaleText(raw.str());
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::string value;
    if (!FindValue(text, section, key, value)) value = defaultValue;
    return TruncateChars(value, maxChars);
}

}  // namespace store
