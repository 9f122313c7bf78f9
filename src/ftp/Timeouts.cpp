#include "Timeouts.h"

#include <mutex>

namespace ftp {
namespace {

// Read by the sessions of every thread (the program's extra sessions run on workers).
std::mutex& Lock() {
    static std::mutex mutex;
    return mutex;
}

Timeouts& Current() {
    static Timeouts timeouts;
    return timeouts;
}

}  // namespace

void SetTimeouts(const Timeouts& timeouts) {
    const std::lock_guard<std::mutex> lock(Lock());
    Current() = timeouts;
}

Timeouts GetTimeouts() {
    const std::lock_guard<std::mutex> lock(Lock());
    return Current();
}

}  // namespace ftp
