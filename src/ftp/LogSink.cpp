#include "ftp/LogSink.h"

#include <mutex>
#include <utility>

namespace ftp {
namespace {

std::function<void(std::string_view)>& Sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

// Sessions on several threads log one line at a time.
std::mutex& SinkLock() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void SetLogSink(std::function<void(std::string_view)> sink) {
    const std::lock_guard<std::mutex> lock(SinkLock());
    Sink() = std::move(sink);
}

void Log(std::string_view line) noexcept {
    try {
        const std::lock_guard<std::mutex> lock(SinkLock());
        if (Sink()) Sink()(line);
    } catch (...) {
        // A diagnostic line is not worth a failure of its own.
    }
}

}  // namespace ftp
