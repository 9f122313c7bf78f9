#pragma once
// The error trap of the core's handlers: a failure inside a tick ends that tick with one log
// line (the failure's description immediately followed by the handler's tag) and never
// escapes into the event loop. The tags are fixed log texts ("Timer4", "TimerFile",
// "Timer5--strOldData = ..."): readers of the log search for them.
#include <string>
#include <utility>

#include "base/Trap.h"
#include "store/Log.h"

namespace courier {

// Runs BODY; when it throws, writes description + TAG() to the log and returns false.
// TAG is called only after a failure, so it may report values the body had reached.
template <typename Body, typename Tag>
bool RunTrapped(Body&& body, Tag&& tag) {
    return base::Trap(std::forward<Body>(body), [&tag](const std::string& description) {
        store::WriteLog(description + std::string(tag()));
    });
}

}  // namespace courier
