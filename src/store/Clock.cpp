// placeholder, replaced by the store implementation
#include "store/Clock.h"
namespace clk {
TimePoint Now() { return std::chrono::system_clock::now(); }
void SetClockForTesting(std::function<TimePoint()>) {}
std::string FormatDateTime(TimePoint) { return {}; }
std::string FormatDate8(TimePoint) { return {}; }
std::string FormatGeneralDate(TimePoint) { return {}; }
}  // namespace clk
