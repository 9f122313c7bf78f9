#pragma once
// A part's timer as tests and benchmarks read it: they never drive one.
#include <QTimer>

namespace courier {

struct TimerView {
    bool active = false;
    int intervalMs = 0;

    static TimerView Of(const QTimer& timer) { return {timer.isActive(), timer.interval()}; }
};

}  // namespace courier
