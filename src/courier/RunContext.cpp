#include "RunContext.h"

#include "base/Clock.h"
#include "base/SizeText.h"
#include "store/Text.h"

namespace courier {

namespace {

// The message on one line: a multi-line server reply becomes one.
QString OneLine(const std::string& message) {
    std::string line = message;
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return QString::fromStdString(store::TrimSpaces(line));
}

}  // namespace

void RunContext::showQueue() {
    if (!queue) return;
    const int64_t length = queue->length();
    const int64_t givenUp = queue->givenUpCount();
    status.setQueue(length, givenUp, text(Str::QueueLine).arg(length).arg(givenUp));
}

void RunContext::showConnectedIdle() {
    status.setStateLine(text(run.paused ? Str::UploadsPaused : Str::Connected));
    status.setLink(run.paused ? LinkState::Paused : LinkState::Connected);
}

void RunContext::showFailure(const std::string& message) {
    const QString text = QString::fromStdString(message);
    status.setStatusLineAndTip(text);
    const QString error = OneLine(message);
    if (error.isEmpty()) return;
    const QString at = QString::fromStdString(clk::FormatDateTime(clk::Now()));
    status.setLastError(error, at, this->text(Str::LastErrorLine).arg(at, error));
}

QString SizeText(int64_t size) { return QString::fromStdString(base::SizeText(size)); }

QString RunContext::transferLine(const TransferProgress& transfer) const {
    // The part sent, in the unit of the whole: "1.2 of 3.0 MB".
    const QString sent =
        QString::fromStdString(base::InUnitOf(transfer.sentBytes, transfer.totalBytes));
    const QString rate = SizeText(static_cast<int64_t>(transfer.bytesPerSecond));
    return text(Str::SendingProgress).arg(transfer.name, sent, SizeText(transfer.totalBytes), rate);
}

}  // namespace courier
