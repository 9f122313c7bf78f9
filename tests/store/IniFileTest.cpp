// The language key of "RECini.ini": what the platform's profile read would return.
#include <gtest/gtest.h>

#include "store/IniFile.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

TEST(IniFile, ReadsLanguageAuto) {
    struct Row {
        const char* name;
        const char* contents;
        const char* expected;
    };
    const std::string hundred(100, 'x');
    const std::string ninetyNine(99, 'x');
    const std::string longFile = "[Language]\nAuto=" + hundred + "\n";
    const Row rows[] = {
        {"plain", "[Language]\nAuto=English\n", "English"},
        {"CRLF and blanks", "[Language]\r\nAuto = Chinese(Simplified) \r\n", "Chinese(Simplified)"},
        {"names in any case", "[LANGUAGE]\nauto=English\n", "English"},
        {"value case kept", "[Language]\nAuto=english\n", "english"},
        {"quoted", "[Language]\nAuto=\"English\"\n", "English"},
        {"no trailing newline", "[Language]\nAuto=English", "English"},
        {"other section first", "[Other]\nAuto=No\n[Language]\nAuto=English\n", "English"},
        {"key in another section only", "[Other]\nAuto=English\n", ""},
        {"section missing", "Auto=English\n", ""},
        {"key missing", "[Language]\nManual=English\n", ""},
        {"first of two wins", "[Language]\nAuto=English\nAuto=Chinese(Traditional)\n", "English"},
        {"comment line", "[Language]\n;Auto=Chinese(Traditional)\nAuto=English\n", "English"},
        {"empty value", "[Language]\nAuto=\n", ""},
        {"equals in value", "[Language]\nAuto=a=b\n", "a=b"},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF[Language]\nAuto=English\n", "English"},
        {"empty file", "", ""},
        {"100 characters", longFile.c_str(), ninetyNine.c_str()},
    };
    testsupport::TempDir dir;
    const std::string path = dir / "RECini.ini";
    for (const Row& row : rows) {
        testsupport::WriteFileBytes(path, row.contents);
        EXPECT_EQ(store::ReadIniString(path, "Language", "Auto", ""), row.expected) << row.name;
    }
}

TEST(IniFile, MissingFileGivesTheDefault) {
    testsupport::TempDir dir;
    EXPECT_EQ(store::ReadIniString(dir / "RECini.ini", "Language", "Auto", ""), "");
    EXPECT_EQ(store::ReadIniString(dir / "RECini.ini", "Language", "Auto", "dflt"), "dflt");
}

TEST(IniFile, TruncationNeverSplitsACharacter) {
    testsupport::TempDir dir;
    const std::string path = dir / "RECini.ini";
    std::string value;
    for (int i = 0; i < 120; ++i) value += "\xe4\xb8\xad";  // 中, 3 bytes each
    testsupport::WriteFileBytes(path, "[Language]\nAuto=" + value + "\n");
    EXPECT_EQ(store::ReadIniString(path, "Language", "Auto", ""), value.substr(0, 99 * 3));
    EXPECT_EQ(store::ReadIniString(path, "Language", "Auto", "", 4), value.substr(0, 3 * 3));
}

}  // namespace
