#pragma once
// A point in time that a wait must not pass, and the milliseconds left until then: the
// form every bounded wait of the FTP library takes (poll and friends want milliseconds).
#include <chrono>

namespace net {

class Deadline {
  public:
    // A deadline timeoutMs from now.
    explicit Deadline(int timeoutMs)
        : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    // Milliseconds left, 0 once the deadline has passed. Never blocks.
    int msLeft() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            at_ - std::chrono::steady_clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    bool passed() const { return std::chrono::steady_clock::now() >= at_; }

  private:
    std::chrono::steady_clock::time_point at_;
};

}  // namespace net
