#include "courier/BillingImport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "courier/RunContext.h"
#include "courier/Trap.h"
#include "store/Files.h"
#include "store/QueueDb.h"
#include "store/Text.h"

namespace {

constexpr int kImportIntervalMs = 5000;
constexpr const char* kBillingFile = "CallBill.txt";
// Private name in the same folder, so the claim is one atomic rename.
constexpr const char* kClaimSuffix = ".claimed";

std::runtime_error FileError(const char* what, const std::string& path) {
    return std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("Cannot open", path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw FileError("Cannot read", path);
    return bytes;
}

// Calls ONLINE for every line of TEXT: a line ends at CR or CR LF; LF alone is an ordinary
// character. A last line without an end counts; the end of the text adds no empty line.
template <typename OnLine>
void ForEachLine(std::string_view text, OnLine&& onLine) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t cr = text.find('\r', start);
        if (cr == std::string_view::npos) {
            onLine(text.substr(start));
            return;
        }
        onLine(text.substr(start, cr - start));
        start = cr + 1;
        if (start < text.size() && text[start] == '\n') ++start;
    }
}

// Queues the line when it holds exactly one comma; nothing is trimmed.
void AppendLine(QueueDb& queue, std::string_view localLine) {
    const std::string line = FromLocaleText(localLine);
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) return;
    queue.append(QueueRow{line.substr(0, comma), line.substr(comma + 1)});
}

// Imports the claimed file and deletes it once its rows are on disk. A file that changed
// while it was read (a writer still held it open) stays, to be read again from its start:
// a pair queued twice is sent once.
void ImportClaimed(QueueDb& queue, const std::string& claimed) {
    const std::string bytes = ReadWholeFile(claimed);
    ForEachLine(bytes, [&queue](std::string_view line) { AppendLine(queue, line); });
    queue.sync();
    std::error_code ec;
    const auto size = std::filesystem::file_size(claimed, ec);
    if (ec) throw std::runtime_error("Cannot read " + claimed + ": " + ec.message());
    if (size != bytes.size()) return;
    if (std::remove(claimed.c_str()) != 0) throw FileError("Cannot delete", claimed);
}

}  // namespace

BillingImport::BillingImport(RunContext& context) : context_(context) {
    timer_.setInterval(kImportIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { tick(); });
}

void BillingImport::tick() {
    RunTrapped(
        [this] {
            const std::string billing = context_.appFolder + kBillingFile;
            const std::string claimed = billing + kClaimSuffix;
            // What an interrupted pass left comes first; renaming over it would lose it.
            if (IsRegularFile(claimed)) {
                ImportClaimed(context_.openQueue(), claimed);
                if (IsRegularFile(claimed)) return;
            }
            if (!IsRegularFile(billing)) return;
            if (std::rename(billing.c_str(), claimed.c_str()) != 0)
                throw FileError("Cannot claim", billing);
            ImportClaimed(context_.openQueue(), claimed);
        },
        [] { return "TimerFile"; });
}
