#include "support/TestClock.h"

#include <ctime>
#include <utility>

namespace testsupport {

TestClock::TestClock(clk::TimePoint start) : now_(start) {
    clk::SetClockForTesting([this] { return now_; });
}

TestClock::~TestClock() { clk::SetClockForTesting({}); }

TestSteadyClock::TestSteadyClock(std::function<clk::SteadyPoint()> now) {
    clk::SetSteadyClockForTesting(std::move(now));
}

TestSteadyClock::~TestSteadyClock() { clk::SetSteadyClockForTesting({}); }

clk::TimePoint TestClock::WholeSecondNow() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

clk::TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace testsupport
