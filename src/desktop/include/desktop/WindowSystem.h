#pragma once
// The thin window-system layer: the yield the core is given and the program's icon.
#include <QIcon>
#include <chrono>
#include <optional>

namespace desktop {

// Lets every pending window message and timer tick run, then returns. Runs other handlers
// re-entrantly.
void processPendingEvents();

// The yield a transfer is given: it is offered a turn twice per 255-byte chunk, and runs
// processPendingEvents() only when the last run is EVERY or longer ago. The clock is read
// at every CHECKEVERY-th offer only (a clock read costs more than a chunk's copy), so
// window events and timers still run within a few milliseconds on a fast link and within
// CHECKEVERY chunks' time on a slow one.
class PacedEvents {
  public:
    explicit PacedEvents(std::chrono::steady_clock::duration every = std::chrono::milliseconds(4),
                         int checkEvery = 16)
        : every_(every), checkEvery_(checkEvery) {}
    void operator()();

  private:
    std::chrono::steady_clock::duration every_;
    int checkEvery_;
    int offersUntilCheck_ = 0;
    // Empty until the first run: the first offer is due, whatever the clock's epoch.
    std::optional<std::chrono::steady_clock::time_point> lastRun_;
};

// The program's icon (window and tray), compiled into the binary.
QIcon AppIcon();

}  // namespace desktop
