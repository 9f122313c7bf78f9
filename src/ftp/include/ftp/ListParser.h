#pragma once
// Reading the lines of a remote listing: MLSD facts (RFC 3659) and the two LIST forms seen
// in the field (Unix "ls -l" and DOS/IIS), and the wildcard match of the find calls.
// Pure functions: no I/O, never block.
#include <cstdint>
#include <string>
#include <string_view>

namespace ftp {

struct ListEntry {
    std::string name;
    uint64_t size = 0;
    bool isDirectory = false;
    bool hasTime = false;
    bool timeIsUtc = false;  // MLSD times are UTC; LIST times are the server's local time
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    // The size as the client counts sizes (signed, capped).
    int64_t countedSize() const {
        return size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
    }
};

// One MLSD line; false when it holds no name.
bool ParseMlsdLine(std::string_view line, ListEntry& out);

// One LIST line in Unix or DOS form; false for "total N" and for lines of neither form.
// A Unix date without a year ("Dec 20 22:52") gets the year that puts it no later than a
// day after NOW (seconds since 1970, UTC).
bool ParseListLine(std::string_view line, int64_t now, ListEntry& out);

// True when NAME matches PATTERN, where '*' stands for any run of characters and '?' for
// exactly one; every other byte must be equal (letter case included).
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace ftp
