// The one clock and its date formats, and the application folder.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <filesystem>

#include "base/Clock.h"
#include "store/AppPath.h"
#include "store/Text.h"
#include "support/TestClock.h"

namespace {

TEST(Clock, FormatsWithZeroPaddingAndA24HourClock) {
    struct Row {
        clk::TimePoint t;
        const char *dateTime, *date8;
    };
    const Row rows[] = {
        {testsupport::LocalTime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05", "20240102"},
        {testsupport::LocalTime(1999, 12, 31, 23, 59, 59), "1999-12-31 23:59:59", "19991231"},
        {testsupport::LocalTime(2024, 2, 29, 13, 0, 0), "2024-02-29 13:00:00", "20240229"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(clk::FormatDateTime(r.t), r.dateTime);
        EXPECT_EQ(clk::FormatDate8(r.t), r.date8);
    }
    // Fractions of a second are dropped, never rounded up.
    EXPECT_EQ(clk::FormatDateTime(testsupport::LocalTime(2024, 1, 2, 3, 4, 5) +
                                  std::chrono::milliseconds(999)),
              "2024-01-02 03:04:05");
}

TEST(Clock, GeneralDateIsTheLocaleShortDateAndTime) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(store::FormatGeneralDate(testsupport::LocalTime(2024, 3, 9, 14, 5, 7)),
              "03/09/24 14:05:07");
}

TEST(Clock, TheTestClockReplacesTheRealOneUntilReset) {
    const clk::TimePoint fixed = testsupport::LocalTime(2030, 6, 1, 0, 0, 0);
    clk::SetClockForTesting([fixed] { return fixed; });
    EXPECT_EQ(clk::Now(), fixed);
    clk::SetClockForTesting({});
    const auto real = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(clk::Now() - real), std::chrono::seconds(5));
}

TEST(AppPath, IsTheFolderOfTheRunningExecutable) {
    const std::string folder = store::ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.front(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(folder + "store_tests", "/proc/self/exe"));
}

}  // namespace
