#pragma once
// The transfer under way on the display: the bar follows what the server has acknowledged,
// the companion's "lCurrentBytes" the bytes handed over, and the status line ("Sending NAME
// (1.2 of 3.0 MB, 450.0 KB/s)") changes a few times a second and at the end.
#include <chrono>
#include <cstdint>
#include <optional>

namespace courier {

struct RunContext;

class TransferDisplay {
  public:
    // CONTEXT is the run's, owned by Courier.
    explicit TransferDisplay(RunContext& context) : context_(context) {}

    // A transfer begins now: its first progress event shows its line at once.
    void begin();
    // The transfer's progress event: CURRENTBYTES of TOTALBYTES handed over. Throws
    // StoreError.
    void onProgress(int64_t currentBytes, int64_t totalBytes);

  private:
    // The transfer's numbers (CONFIRMEDBYTES: acknowledged by the server), and its status
    // line a few times a second and at the LASTEVENT.
    void show(bool lastEvent, int64_t confirmedBytes, int64_t totalBytes);

    RunContext& context_;
    // When the transfer began, and when its status line last changed (empty: the next
    // progress event shows its line at once).
    std::chrono::steady_clock::time_point started_;
    std::optional<std::chrono::steady_clock::time_point> textAt_;
    int chunksToClock_ = 0;  // progress events before the clock is read again
};

}  // namespace courier
