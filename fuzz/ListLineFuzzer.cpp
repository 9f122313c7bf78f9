// One line of a listing, MLSD or LIST (Unix or DOS form), and the wildcard match of the
// find calls. An entry always has a name taken from the line, and a time only when it is
// a real clock reading: month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-60. The
// wildcard match must agree with a plain dynamic-programming matcher.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ftp/ListParser.h"

namespace {

void CheckEntry(const ftp::ListEntry& e, std::string_view line) {
    if (e.name.empty() || line.find(e.name) == std::string_view::npos) std::abort();
    if (!e.hasTime) return;
    if (e.month < 1 || e.month > 12 || e.day < 1 || e.day > 31 || e.hour < 0 || e.hour > 23 ||
        e.minute < 0 || e.minute > 59 || e.second < 0 || e.second > 60) {
        std::abort();
    }
}

// '*' any run, '?' one byte, anything else itself.
bool Matches(std::string_view p, std::string_view n) {
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(n.size() + 1, 0));
    m[0][0] = 1;
    for (size_t i = 1; i <= p.size(); ++i) {
        for (size_t j = 0; j <= n.size(); ++j) {
            if (p[i - 1] == '*') {
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            } else if (j > 0 && (p[i - 1] == '?' || p[i - 1] == n[j - 1])) {
                m[i][j] = m[i - 1][j - 1];
            }
        }
    }
    return m[p.size()][n.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Any moment from 1970 to 2200: a year-less Unix date is read against it.
    const auto now = in.ConsumeIntegralInRange<int64_t>(0, 7258118400);
    const std::string pattern = in.ConsumeRandomLengthString(16);
    const std::string line = in.ConsumeRemainingBytesAsString();

    ftp::ListEntry e;
    if (ftp::ParseMlsdLine(line, e)) {
        CheckEntry(e, line);
        if (e.name != line.substr(line.find(' ') + 1)) std::abort();
    }
    ftp::ListEntry l;
    if (ftp::ParseListLine(line, now, l)) CheckEntry(l, line);
    if (ftp::WildcardMatch(pattern, line.substr(0, 64)) != Matches(pattern, line.substr(0, 64)))
        std::abort();
    return 0;
}
