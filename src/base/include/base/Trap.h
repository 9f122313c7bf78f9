#pragma once
// The one error trap: where a failure must not travel further (a timer tick into the event
// loop, a facade call into its host), it ends as one report of its description. Each layer
// wraps it with its own sink and tag (courier/Trap.h, the FTP client's facade).
#include <exception>
#include <string>
#include <utility>

namespace base {

// Runs BODY and returns true. When BODY throws, calls REPORT with the failure's description
// (what(), or "Unexpected failure" for anything that is not a std::exception) and returns
// false; nothing escapes but what REPORT itself throws.
template <typename Body, typename Report>
bool Trap(Body&& body, Report&& report) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        report(std::string(e.what()));
    } catch (...) {
        report(std::string("Unexpected failure"));
    }
    return false;
}

}  // namespace base
