#pragma once
// The program's clocks under the test's control.
#include <chrono>
#include <functional>

#include "base/Clock.h"

namespace testsupport {

// Replaces the program's clock while the object lives: it stands at START and moves only
// by Advance or Set. The destructor restores the real clock. One at a time per process.
class TestClock {
  public:
    explicit TestClock(clk::TimePoint start = WholeSecondNow());
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    clk::TimePoint Now() const { return now_; }
    void Advance(std::chrono::system_clock::duration d) { now_ += d; }
    void Set(clk::TimePoint t) { now_ = t; }

    // The real time now, cut to the whole second.
    static clk::TimePoint WholeSecondNow();

  private:
    clk::TimePoint now_;
};

// The program's monotonic clock replaced by NOW while the object lives; the destructor
// restores the real one. One at a time per process.
class TestSteadyClock {
  public:
    explicit TestSteadyClock(std::function<clk::SteadyPoint()> now);
    ~TestSteadyClock();
    TestSteadyClock(const TestSteadyClock&) = delete;
    TestSteadyClock& operator=(const TestSteadyClock&) = delete;
};

// The local time YEAR-MONTH-DAY HOUR:MINUTE:SECOND as a point of the program's clock.
clk::TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace testsupport
