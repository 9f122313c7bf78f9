// The leading-number rule of numeric settings, trimming, name matching and the locale's
// character set.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "store/Text.h"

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
        EXPECT_DOUBLE_EQ(LeadingNumber(row.text), row.expected) << '"' << row.text << '"';
    }
}

TEST(LeadingNumber, HugeValuesOverflowToInfinity) {
    EXPECT_TRUE(std::isinf(LeadingNumber("1e999")));
    EXPECT_GT(LeadingNumber("1e999"), 0);
    EXPECT_LT(LeadingNumber("-1e999"), 0);
}

TEST(TrimSpaces, RemovesOnlySpaces) {
    EXPECT_EQ(TrimSpaces("  a b  "), "a b");
    EXPECT_EQ(TrimSpaces("     "), "");
    EXPECT_EQ(TrimSpaces(""), "");
    EXPECT_EQ(TrimSpaces("\ta\t"), "\ta\t");
}

TEST(EqualsNoCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(EqualsNoCase("NowDataRom", "nowDataRom"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
    EXPECT_FALSE(EqualsNoCase("a[", "A{"));              // '[' and '{' differ by the case bit
    EXPECT_FALSE(EqualsNoCase("\xc3\xa9", "\xc3\x89"));  // é and É are not folded
    EXPECT_EQ(AsciiLower("Data Source=X\xc3\x89"), "data source=x\xc3\x89");
}

TEST(LocaleText, PlainAsciiLocaleMeansUtf8) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(LocaleCharset(), "UTF-8");
    const std::string cjk = "\xe4\xb8\xad\xe6\x96\x87 path";
    EXPECT_EQ(ToLocaleText(cjk), cjk);
    EXPECT_EQ(FromLocaleText(cjk), cjk);
}

TEST(LocaleText, ConvertsToALegacyCharset) {
    if (std::setlocale(LC_ALL, "zh_CN.GB18030") == nullptr &&
        std::setlocale(LC_ALL, "zh_CN.GBK") == nullptr &&
        std::setlocale(LC_ALL, "en_US.ISO-8859-1") == nullptr &&
        std::setlocale(LC_ALL, "de_DE.ISO-8859-1") == nullptr) {
        GTEST_SKIP() << "no legacy-charset locale installed";
    }
    const std::string text = "caf\xc3\xa9";  // café
    const std::string local = ToLocaleText(text);
    EXPECT_NE(local, text);
    EXPECT_EQ(FromLocaleText(local), text);
    std::setlocale(LC_ALL, "C");
}

}  // namespace
