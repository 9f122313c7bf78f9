#pragma once
// The one clock of every layer, and the one place that formats dates (the locale's general
// date, which needs the store's character-set conversion, is in store/Text.h).
// Tests replace the clocks to cross midnight or five minutes without waiting.
#include <chrono>
#include <functional>
#include <string>

namespace clk {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyPoint = std::chrono::steady_clock::time_point;

// Current wall-clock time (the test clock when one is set).
TimePoint Now();

// Replace the clock; an empty function restores the real one.
void SetClockForTesting(std::function<TimePoint()> now);

// Monotonic time for short intervals (the settings store's coalescing window); the test
// clock when one is set.
SteadyPoint SteadyNow();

// Replace the monotonic clock; an empty function restores std::chrono::steady_clock.
void SetSteadyClockForTesting(std::function<SteadyPoint()> now);

// Local time as "YYYY-MM-dd HH:mm:ss" (log lines, the last-transfer line).
std::string FormatDateTime(TimePoint t);

// Local date as "yyyyMMdd" (log file names).
std::string FormatDate8(TimePoint t);

// Local time by strftime FORMAT, in the locale's character set (its names as LC_TIME gives
// them); empty when the time cannot be converted. The formats used fit 127 bytes.
std::string FormatLocal(TimePoint t, const char* format);

}  // namespace clk
