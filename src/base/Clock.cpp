#include "base/Clock.h"

#include <ctime>
#include <utility>

namespace clk {
namespace {

std::function<TimePoint()>& TestClock() {
    static std::function<TimePoint()> clock;
    return clock;
}

std::function<SteadyPoint()>& TestSteadyClock() {
    static std::function<SteadyPoint()> clock;
    return clock;
}

}  // namespace

TimePoint Now() {
    const auto& clock = TestClock();
    return clock ? clock() : std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<TimePoint()> now) { TestClock() = std::move(now); }

SteadyPoint SteadyNow() {
    const auto& clock = TestSteadyClock();
    return clock ? clock() : std::chrono::steady_clock::now();
}

void SetSteadyClockForTesting(std::function<SteadyPoint()> now) {
    TestSteadyClock() = std::move(now);
}

std::string FormatLocal(TimePoint t, const char* format) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    if (::localtime_r(&secs, &local) == nullptr) return {};
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

std::string FormatDateTime(TimePoint t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

std::string FormatDate8(TimePoint t) { return FormatLocal(t, "%Y%m%d"); }

}  // namespace clk
