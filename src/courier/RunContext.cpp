#include "RunContext.h"

#include "base/Clock.h"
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

void RunContext::makeSession(store::Protocol protocol) {
    if (session) session->CloseConnection();
    session = transfer::MakeSession(protocol);
    sessionProtocol = protocol;
    session->SetProgressHandler(progress);
    session->SetYieldHook(yield);
    session->SetWaitHook(networkWait);
}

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

namespace {

// The unit people read SIZE in: bytes below 1000, else KB, MB, GB or TB (of 1000).
struct SizeUnit {
    double divisor;
    const char* name;
};

SizeUnit UnitOf(int64_t size) {
    constexpr SizeUnit kUnits[] = {{1e3, "KB"}, {1e6, "MB"}, {1e9, "GB"}, {1e12, "TB"}};
    SizeUnit unit = kUnits[0];
    // 999,950 bytes already rounds to "1000.0 KB": from there the next unit.
    for (const SizeUnit& u : kUnits) {
        if (static_cast<double>(size) >= u.divisor * 0.99995) unit = u;
    }
    return unit;
}

QString InUnit(int64_t size, const SizeUnit& unit) {
    return QString::number(static_cast<double>(size) / unit.divisor, 'f', 1);
}

}  // namespace

QString SizeText(int64_t size) {
    if (size < 1000) return QString::number(size) + QStringLiteral(" bytes");
    const SizeUnit unit = UnitOf(size);
    return InUnit(size, unit) + u' ' + QLatin1String(unit.name);
}

QString RunContext::transferLine(const TransferProgress& transfer) const {
    // The part sent, in the unit of the whole: "1.2 of 3.0 MB".
    const QString sent = transfer.totalBytes < 1000
                             ? QString::number(transfer.sentBytes)
                             : InUnit(transfer.sentBytes, UnitOf(transfer.totalBytes));
    const QString rate = SizeText(static_cast<int64_t>(transfer.bytesPerSecond));
    return text(Str::SendingProgress).arg(transfer.name, sent, SizeText(transfer.totalBytes), rate);
}

}  // namespace courier
