#include "ftp/LogSink.h"

#include <utility>

namespace ftp {
namespace {

std::function<void(std::string_view)>& Sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void SetLogSink(std::function<void(std::string_view)> sink) { Sink() = std::move(sink); }

void Log(std::string_view line) noexcept {
    try {
        if (Sink()) Sink()(line);
    } catch (...) {
        // A diagnostic line is not worth a failure of its own.
    }
}

}  // namespace ftp
