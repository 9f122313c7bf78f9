#include "Timeouts.h"

namespace ftp {
namespace {

Timeouts& Current() {
    static Timeouts timeouts;
    return timeouts;
}

}  // namespace

void SetTimeouts(const Timeouts& timeouts) { Current() = timeouts; }
Timeouts GetTimeouts() { return Current(); }

}  // namespace ftp
