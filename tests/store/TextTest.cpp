// The leading-number rule of numeric settings, trimming, name matching and the locale's
// character set.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>

#include "base/Clock.h"
#include "store/IniFile.h"
#include "store/Log.h"
#include "store/Text.h"
#include "support/Files.h"
#include "support/LegacyLocale.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace {

TEST(LeadingNumber, ReadsTheLeadingNumericPart) {
    struct Row {
        const char* text;
        double expected;
    };
    const Row rows[] = {
        {"21", 21},    {"2121x", 2121}, {"12abc", 12},    {"", 0},          {"abc", 0},
        {"  42", 42},  {"\t7", 7},      {"-5", -5},       {"+8", 8},        {"3.75", 3.75},
        {".5", 0.5},   {"1.", 1},       {"1e3", 1000},    {"1E3x", 1000},   {"2.5e-1", 0.25},
        {"1e", 1},     {"1e+", 1},      {"-", 0},         {".", 0},         {"-.", 0},
        {"1,000", 1},  {"0x1A", 0},     {"007", 7},       {"32768", 32768}, {"1 2", 1},
        {"1e-999", 0}, {"12 abc", 12},  {"9.99.9", 9.99},
    };
    for (const Row& row : rows) {
        EXPECT_DOUBLE_EQ(store::LeadingNumber(row.text), row.expected) << '"' << row.text << '"';
    }
}

TEST(LeadingNumber, HugeValuesOverflowToInfinity) {
    EXPECT_TRUE(std::isinf(store::LeadingNumber("1e999")));
    EXPECT_GT(store::LeadingNumber("1e999"), 0);
    EXPECT_LT(store::LeadingNumber("-1e999"), 0);
}

TEST(TrimSpaces, RemovesOnlySpaces) {
    EXPECT_EQ(store::TrimSpaces("  a b  "), "a b");
    EXPECT_EQ(store::TrimSpaces("     "), "");
    EXPECT_EQ(store::TrimSpaces(""), "");
    EXPECT_EQ(store::TrimSpaces("\ta\t"), "\ta\t");
}

// What a terminal would act on is shown instead; text, TAB (unless asked) and bytes that
// are no control stay as they are.
TEST(EscapeControls, ShowsEveryControlCharacterAsHex) {
    struct Row {
        std::string in;
        bool escapeTabs;
        std::string out;
    };
    const Row rows[] = {
        {"\x1b[31mred\x1b[0m", false, "\\x1b[31mred\\x1b[0m"},  // colour (CSI)
        {"\x1b]0;owned\x07", false, "\\x1b]0;owned\\x07"},      // window title (OSC, BEL)
        {std::string("a\0b\r\n\x7f", 6), false, "a\\x00b\\x0d\\x0a\\x7f"},  // C0, DEL
        {"a\tb", false, "a\tb"},
        {"a\tb", true, "a\\x09b"},
        {"\xc2\x9b"
         "2J",
         false, "\\xc2\\x9b2J"},  // U+009B: CSI to a UTF-8 terminal
        {"\xc2\x80\xc2\x9f\xc2\xa0", false, "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},  // C1 only
        {"\x9b"
         "2J \x85",
         false, "\\x9b2J \\x85"},                               // lone C1 bytes (an 8-bit terminal)
        {"up\xff.wav \xe4\xb8", false, "up\xff.wav \xe4\xb8"},  // other lone bytes stay
        // Sequences that only look like UTF-8 (overlong, a surrogate, past U+10FFFF) are
        // lone bytes: their C1 bytes must not slip through to an 8-bit terminal.
        {"\xe0\x80\x9b"
         "2J",
         false, "\xe0\\x80\\x9b2J"},
        {"\xed\xa0\x9b \xf0\x80\x80\x9b \xf4\x90\x80\x80", false,
         "\xed\xa0\\x9b \xf0\\x80\\x80\\x9b \xf4\\x90\\x80\\x80"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x93\x9e", false,
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x93\x9e"},  // text of every length
        {"", false, ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(store::EscapeControls(row.in, row.escapeTabs), row.out)
            << testing::PrintToString(row.in);
    }
}

// A log line: a multi-line reply stays one line, its line end trails nothing.
TEST(PrintableLine, OneLineWithoutControls) {
    EXPECT_EQ(store::PrintableLine("530-No\r\n530 \x1b[2Jgo\r\n"), "530-No  530 \\x1b[2Jgo");
    EXPECT_EQ(store::PrintableLine("a\tb  "), "a\tb");
    EXPECT_EQ(store::PrintableLine("\r\n"), "");
}

TEST(EqualsNoCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(store::EqualsNoCase("NowDataRom", "nowDataRom"));
    EXPECT_TRUE(store::EqualsNoCase("", ""));
    EXPECT_FALSE(store::EqualsNoCase("abc", "abcd"));
    EXPECT_FALSE(store::EqualsNoCase("a[", "A{"));  // '[' and '{' differ by the case bit
    EXPECT_FALSE(store::EqualsNoCase("\xc3\xa9", "\xc3\x89"));  // é and É are not folded
    EXPECT_EQ(store::AsciiLower("Data Source=X\xc3\x89"), "data source=x\xc3\x89");
}

TEST(LocaleText, PlainAsciiLocaleMeansUtf8) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(store::LocaleCharset(), "UTF-8");
    const std::string cjk = "\xe4\xb8\xad\xe6\x96\x87 path";
    EXPECT_EQ(store::ToLocaleText(cjk), cjk);
    EXPECT_EQ(store::FromLocaleText(cjk), cjk);
}

// A Latin-1 locale compiled into a private folder (LOCPATH), so that the conversion is
// exercised on any machine that has localedef and the locale sources.
class LegacyCharset : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!locale.available()) {
            GTEST_SKIP() << "cannot build a Latin-1 locale here: " << locale.error();
        }
    }
    testsupport::TempDir dir;
    testsupport::LegacyLocale locale{dir.path(), "en_US", "ISO-8859-1"};
};

TEST_F(LegacyCharset, TextFilesUseTheLocaleCharset) {
    EXPECT_EQ(store::LocaleCharset(), "ISO-8859-1");
    EXPECT_EQ(store::ToLocaleText("caf\xc3\xa9"), "caf\xe9");
    EXPECT_EQ(store::FromLocaleText("caf\xe9"), "caf\xc3\xa9");
    // What Latin-1 cannot hold becomes '?', one per character, and the rest goes on.
    EXPECT_EQ(store::ToLocaleText("a\xe4\xb8\xad\xe6\x96\x87"
                                  "b\xc3\xa9"),
              "a??"
              "b\xe9");
    EXPECT_EQ(store::ToLocaleText("bad \xff byte"), "bad ? byte");

    testsupport::WriteFileBytes(dir / "RECini.ini",
                                "[Language]\nAuto=Fran\xe7"
                                "ais\n");
    EXPECT_EQ(store::ReadIniString(dir / "RECini.ini", "Language", "Auto", ""),
              "Fran\xc3\xa7"
              "ais");

    store::SetLogAppFolder(dir.path() + "/");
    std::filesystem::create_directories(dir / "log");
    testsupport::WriteFileBytes(dir / "log/on", "");
    const testsupport::TestClock clock(std::chrono::system_clock::now());
    store::WriteLog("caf\xc3\xa9Timer1");
    const std::string line =
        testsupport::ReadFileBytes(dir / ("log/log" + clk::FormatDate8(clock.Now()) + ".txt"));
    EXPECT_EQ(line, " <" + clk::FormatDateTime(clock.Now()) + "> caf\xe9Timer1\r\n");
}

}  // namespace
