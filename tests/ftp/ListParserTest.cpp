// The listing parser and the wildcard match, as tables of lines and expected entries.
#include <gtest/gtest.h>

#include <ctime>

#include "ftp/ListParser.h"

namespace ftp {
namespace {

// 2026-12-20 12:00:00 UTC: Unix dates without a year are read against it.
constexpr int64_t kNow = 1797768000;

struct Row {
    const char* line;
    bool ok;
    const char* name;
    uint64_t size;
    bool dir;
    int year, month, day, hour, minute;
};

void ExpectEntry(const ListEntry& e, const Row& r) {
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.size, r.size);
    EXPECT_EQ(e.isDirectory, r.dir);
    EXPECT_EQ(e.year, r.year);
    EXPECT_EQ(e.month, r.month);
    EXPECT_EQ(e.day, r.day);
    EXPECT_EQ(e.hour, r.hour);
    EXPECT_EQ(e.minute, r.minute);
}

TEST(ListParser, UnixAndDosLines) {
    const std::vector<Row> rows = {
        {"-rw-r--r--   1 owner    group         380 Sep 02  3:40 module.py", true, "module.py", 380,
         false, 2026, 9, 2, 3, 40},
        {"drwxrwxrwx   1 owner    group           0 Aug 31 18:50 e-books", true, "e-books", 0, true,
         2026, 8, 31, 18, 50},
        // Names with spaces, leading ones included; a date in the future is last year's.
        {"-rw-r--r-- 1 u g 12 Dec 25 10:00 two  words.txt", true, "two  words.txt", 12, false, 2025,
         12, 25, 10, 0},
        {"-rw-r--r-- 1 u g 12 Jan 05  2019  lead.txt", true, " lead.txt", 12, false, 2019, 1, 5, 0,
         0},
        // 3 GiB: the whole size is kept here; the find record takes its low 32 bits.
        {"-rw-r--r-- 1 u g 3221225472 Mar 01 2024 big.iso", true, "big.iso", 3221225472ull, false,
         2024, 3, 1, 0, 0},
        // No group column; numeric owner.
        {"-rw-------   1 1000  42 Nov 30 23:59 nogroup", true, "nogroup", 42, false, 2026, 11, 30,
         23, 59},
        {"lrwxrwxrwx 1 u g 7 Feb 10 08:00 link -> target", true, "link", 7, false, 2026, 2, 10, 8,
         0},
        // Several spaces inside and before a name are part of it.
        {"-rw-r--r-- 1 u g 12 Dec 20 10:00   three  spaced ", true, "  three  spaced ", 12, false,
         2026, 12, 20, 10, 0},
        {"lrwxrwxrwx 1 u g 7 Feb 10 08:00 my link -> some target", true, "my link", 7, false, 2026,
         2, 10, 8, 0},
        // Only a link's name ends at the arrow.
        {"-rw-r--r-- 1 u g 5 Feb 10 08:00 a -> b", true, "a -> b", 5, false, 2026, 2, 10, 8, 0},
        // Device files: the numbers are no size.
        {"crw-rw-rw- 1 root root 1, 3 Dec 20 22:52 null", true, "null", 0, false, 2026, 12, 20, 22,
         52},
        {"brw-rw---- 1 root disk 8,0 Jan 02  2023 sda", true, "sda", 0, false, 2023, 1, 2, 0, 0},
        {"prw-r--r-- 1 u g 0 Dec 19 01:02 fifo", true, "fifo", 0, false, 2026, 12, 19, 1, 2},
        // A year-less date up to a day ahead is this year; beyond that, last year.
        {"-rw-r--r-- 1 u g 1 Dec 21 09:00 tomorrow", true, "tomorrow", 1, false, 2026, 12, 21, 9,
         0},
        {"-rw-r--r-- 1 u g 1 Dec 22 09:00 later", true, "later", 1, false, 2025, 12, 22, 9, 0},
        {"12-20-26  10:52PM       <DIR>          sub dir", true, "sub dir", 0, true, 2026, 12, 20,
         22, 52},
        {"01-02-1999  12:05AM             1234 old.txt", true, "old.txt", 1234, false, 1999, 1, 2,
         0, 5},
        {"07-04-69  12:00PM                 5 y2k.txt", true, "y2k.txt", 5, false, 2069, 7, 4, 12,
         0},
        {"12-20-2026  22:52                 7  two  spaces", true, "two  spaces", 7, false, 2026,
         12, 20, 22, 52},
        {"total 12", false, "", 0, false, 0, 0, 0, 0, 0},
        {"", false, "", 0, false, 0, 0, 0, 0, 0},
        {"-rw-r--r-- 1 u g 12 Foo 25 10:00 bad-month", false, "", 0, false, 0, 0, 0, 0, 0},
        {"13-20-26  10:52PM   5 bad-month", false, "", 0, false, 0, 0, 0, 0, 0},
        {"12-20-26  13:52PM   5 bad-hour", false, "", 0, false, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ListEntry e;
        ASSERT_EQ(ParseListLine(r.line, kNow, e), r.ok);
        if (!r.ok) continue;
        ExpectEntry(e, r);
        EXPECT_TRUE(e.hasTime);
        EXPECT_FALSE(e.timeIsUtc);
    }
}

TEST(ListParser, MlsdLines) {
    const std::vector<Row> rows = {
        {"type=file;size=156;perm=r;modify=20071029155301;unique=8012; music.mp3", true,
         "music.mp3", 156, false, 2007, 10, 29, 15, 53},
        {"type=dir;sizd=4096;modify=20071127230206; e books", true, "e books", 4096, true, 2007, 11,
         27, 23, 2},
        {"Type=cdir;Modify=20200101000000.123; .", true, ".", 0, true, 2020, 1, 1, 0, 0},
        {"type=file;size=3221225472; big", true, "big", 3221225472ull, false, 0, 0, 0, 0, 0},
        // Facts in any case and order, unknown ones skipped; the name keeps its spaces.
        {"UNIX.mode=0644;Size=12;TYPE=File;modify=20240301102000; a  b ", true, "a  b ", 12, false,
         2024, 3, 1, 10, 20},
        {"modify=20240301102000;type=OS.unix=slink:/x;size=3; lnk", true, "lnk", 3, false, 2024, 3,
         1, 10, 20},
        {"type=pdir;modify=bad; ..", true, "..", 0, true, 0, 0, 0, 0, 0},
        // Digits that are no clock reading give no time (the name and size still count);
        // the edges of a real one do.
        {"type=file;size=5;modify=19991399000000; month13", true, "month13", 5, false, 0, 0, 0, 0,
         0},
        {"type=file;modify=20240100120000; day0", true, "day0", 0, false, 0, 0, 0, 0, 0},
        {"type=file;modify=20240132120000; day32", true, "day32", 0, false, 0, 0, 0, 0, 0},
        {"type=file;modify=20240101240000; hour24", true, "hour24", 0, false, 0, 0, 0, 0, 0},
        {"type=file;modify=20240101006000; minute60", true, "minute60", 0, false, 0, 0, 0, 0, 0},
        {"type=file;modify=20240101000061; second61", true, "second61", 0, false, 0, 0, 0, 0, 0},
        {"type=file;modify=20241231235960; leap", true, "leap", 0, false, 2024, 12, 31, 23, 59},
        {"type=file;size=1;", false, "", 0, false, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ListEntry e;
        ASSERT_EQ(ParseMlsdLine(r.line, e), r.ok);
        if (!r.ok) continue;
        ExpectEntry(e, r);
        EXPECT_EQ(e.hasTime, r.year != 0);
        EXPECT_EQ(e.timeIsUtc, e.hasTime);
    }
}

TEST(ListParser, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const std::vector<Case> cases = {
        {"*", "anything", true},
        {"*", "", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "a.txt.bak", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a b.txt", "a b.txt", true},
        {"a?b.txt", "a b.txt", true},
        {"A.TXT", "a.txt", false},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b", "xxaxxbxxb", true},
        {"*a*b", "xxaxxbxxc", false},
        {"", "", true},
        {"", "x", false},
        {"exact", "exact", true},
        {"**", "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

}  // namespace
}  // namespace ftp
