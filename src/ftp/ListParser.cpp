#include "ftp/ListParser.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

namespace ftp {
namespace {

struct Token {
    std::string_view text;
    size_t end = 0;  // offset just past the token in the line
};

std::vector<Token> SplitWords(std::string_view line, size_t maxTokens) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < line.size() && out.size() < maxTokens) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back({line.substr(start, i - start), i});
    }
    return out;
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

template <typename T>
bool ToNumber(std::string_view s, T& out) {
    if (!AllDigits(s)) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int MonthNumber(std::string_view s) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() != 3) return 0;
    for (int m = 0; m < 12; ++m) {
        bool same = true;
        for (int k = 0; k < 3; ++k) {
            if (std::tolower(static_cast<unsigned char>(s[static_cast<size_t>(k)])) !=
                kMonths[m][k]) {
                same = false;
            }
        }
        if (same) return m + 1;
    }
    return 0;
}

// "HH:MM" into hour and minute.
bool ParseClock(std::string_view s, int& hour, int& minute) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    return ToNumber(s.substr(0, colon), hour) && ToNumber(s.substr(colon + 1), minute) &&
           hour < 24 && minute < 60;
}

// "8,1" or the "1" of "8, 1": a device file's numbers, which stand where the size would.
bool DeviceNumbers(std::string_view s) {
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos) return AllDigits(s);
    return AllDigits(s.substr(0, comma)) &&
           (comma + 1 == s.size() || AllDigits(s.substr(comma + 1)));
}

// The rest of the line after the single space that follows a token.
std::string_view NameAfter(std::string_view line, size_t tokenEnd) {
    return tokenEnd + 1 <= line.size() ? line.substr(tokenEnd + 1) : std::string_view{};
}

bool ParseUnixLine(std::string_view line, int64_t now, ListEntry& out) {
    if (line.size() < 10 || std::string_view("-dlbcps").find(line[0]) == std::string_view::npos) {
        return false;
    }
    auto t = SplitWords(line, 9);
    // Device files show "major, minor" or "major,minor" where others show the size.
    const bool device = line[0] == 'b' || line[0] == 'c';
    // Find "size month day time-or-year"; owner and group may be missing or have numbers.
    for (size_t i = 1; i + 3 < t.size(); ++i) {
        int month = MonthNumber(t[i + 1].text);
        int day = 0;
        if (month == 0 || !ToNumber(t[i + 2].text, day) || day < 1 || day > 31) continue;
        ListEntry e;
        if (device ? !DeviceNumbers(t[i].text) : !ToNumber(t[i].text, e.size)) continue;
        e.month = month;
        e.day = day;
        std::string_view when = t[i + 3].text;
        if (ParseClock(when, e.hour, e.minute)) {
            time_t nowT = static_cast<time_t>(now);
            std::tm utc{};
            gmtime_r(&nowT, &utc);
            e.year = utc.tm_year + 1900;
            // A date more than a day ahead of now belongs to last year.
            int ahead = (e.month - (utc.tm_mon + 1)) * 31 + (e.day - utc.tm_mday);
            if (ahead > 1) --e.year;
        } else if (!ToNumber(when, e.year) || when.size() != 4) {
            continue;
        }
        std::string_view name = NameAfter(line, t[i + 3].end);
        if (line[0] == 'l') {
            size_t arrow = name.find(" -> ");
            if (arrow != std::string_view::npos) name = name.substr(0, arrow);
        }
        if (name.empty()) return false;
        e.name = std::string(name);
        e.isDirectory = line[0] == 'd';
        e.hasTime = true;
        out = std::move(e);
        return true;
    }
    return false;
}

bool ParseDosLine(std::string_view line, ListEntry& out) {
    auto t = SplitWords(line, 3);
    if (t.size() < 3) return false;
    std::string_view date = t[0].text, clock = t[1].text;
    if (date.size() < 8 || date[2] != '-' || date[5] != '-') return false;
    ListEntry e;
    if (!ToNumber(date.substr(0, 2), e.month) || !ToNumber(date.substr(3, 2), e.day) ||
        !ToNumber(date.substr(6), e.year) || e.month < 1 || e.month > 12 || e.day < 1 ||
        e.day > 31) {
        return false;
    }
    if (date.size() == 8) e.year += e.year < 70 ? 2000 : 1900;
    bool pm = false, am = false;
    if (clock.size() > 2) {
        std::string_view suffix = clock.substr(clock.size() - 2);
        pm = suffix == "PM" || suffix == "pm";
        am = suffix == "AM" || suffix == "am";
        if (pm || am) clock.remove_suffix(2);
    }
    if (!ParseClock(clock, e.hour, e.minute)) return false;
    if ((am || pm) && (e.hour < 1 || e.hour > 12)) return false;
    if (am && e.hour == 12) e.hour = 0;
    if (pm && e.hour != 12) e.hour += 12;
    if (t[2].text == "<DIR>") {
        e.isDirectory = true;
    } else if (!ToNumber(t[2].text, e.size)) {
        return false;
    }
    size_t start = t[2].end;
    while (start < line.size() && line[start] == ' ') ++start;
    if (start >= line.size()) return false;
    e.name = std::string(line.substr(start));
    e.hasTime = true;
    out = std::move(e);
    return true;
}

}  // namespace

bool ParseMlsdLine(std::string_view line, ListEntry& out) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) return false;
    ListEntry e;
    e.name = std::string(line.substr(space + 1));
    std::string_view facts = line.substr(0, space);
    while (!facts.empty()) {
        size_t semi = facts.find(';');
        std::string_view fact = facts.substr(0, semi);
        facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
        size_t eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(fact.substr(0, eq));
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = fact.substr(eq + 1);
        if (key == "type") {
            std::string v(value);
            for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            e.isDirectory = v == "dir" || v == "cdir" || v == "pdir";
        } else if (key == "size" || key == "sizd") {
            ToNumber(value, e.size);
        } else if (key == "modify" && value.size() >= 14 && AllDigits(value.substr(0, 14))) {
            ListEntry t = e;
            ToNumber(value.substr(0, 4), t.year);
            ToNumber(value.substr(4, 2), t.month);
            ToNumber(value.substr(6, 2), t.day);
            ToNumber(value.substr(8, 2), t.hour);
            ToNumber(value.substr(10, 2), t.minute);
            ToNumber(value.substr(12, 2), t.second);
            // A time that is no clock reading (month 13, hour 99) is no time at all.
            if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
                t.minute > 59 || t.second > 60) {
                continue;
            }
            t.hasTime = t.timeIsUtc = true;
            e = std::move(t);
        }
    }
    out = std::move(e);
    return true;
}

bool ParseListLine(std::string_view line, int64_t now, ListEntry& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return ParseUnixLine(line, now, out) || ParseDosLine(line, out);
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace ftp
