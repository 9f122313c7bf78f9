#include "TransferDisplay.h"

#include <algorithm>

#include "RunContext.h"

namespace courier {

namespace {

// Four times a second and at the end: a label set for every chunk would cost more than the
// chunk itself.
constexpr auto kTextInterval = std::chrono::milliseconds(250);
// Per chunk only the counts; the clock is read every 16th chunk (it costs more than the
// chunk's copy).
constexpr int kChunksPerClockRead = 16;

}  // namespace

void TransferDisplay::begin() {
    started_ = std::chrono::steady_clock::now();
    textAt_.reset();
    chunksToClock_ = 0;
}

void TransferDisplay::onProgress(int64_t currentBytes, int64_t totalBytes) {
    StatusReport& status = context_.status;
    status.setProgressRange(0, totalBytes);
    if (totalBytes < currentBytes) return;
    // The display follows what the server has acknowledged; the companion's count stays the
    // bytes handed over.
    const int64_t unacknowledged = context_.session ? context_.session->UnacknowledgedBytes() : 0;
    const int64_t confirmed = currentBytes - std::clamp<int64_t>(unacknowledged, 0, currentBytes);
    status.setProgress(confirmed);
    context_.settings.setCurrentBytes(currentBytes);
    show(currentBytes == totalBytes, confirmed, totalBytes);
}

void TransferDisplay::show(bool lastEvent, int64_t confirmedBytes, int64_t totalBytes) {
    if (!lastEvent && chunksToClock_-- > 0) {
        context_.status.setTransferBytes(confirmedBytes, totalBytes);
        return;
    }
    chunksToClock_ = kChunksPerClockRead - 1;
    const auto now = std::chrono::steady_clock::now();
    if (!lastEvent && textAt_ && now - *textAt_ < kTextInterval) {
        context_.status.setTransferBytes(confirmedBytes, totalBytes);
        return;
    }
    TransferProgress transfer = context_.status.current().transfer;
    transfer.sentBytes = confirmedBytes;
    transfer.totalBytes = totalBytes;
    textAt_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    if (seconds > 0) transfer.bytesPerSecond = static_cast<double>(confirmedBytes) / seconds;
    context_.status.setTransfer(transfer);
    context_.status.setStatusLine(context_.transferLine(transfer));
}

}  // namespace courier
