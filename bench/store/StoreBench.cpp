// Figures for the local stores on a real SQLite file in a temporary folder:
//   us per ReadSetting, per WriteSetting of changing keys (one commit each), per
//   WriteSetting of one key rewritten back to back (the upload's byte count, coalesced),
//   and the time to append 10,000 queue rows, one commit each.
// Usage: store_bench [FOLDER]  (default: a fresh folder under /tmp, removed afterwards)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/QueueDb.h"
#include "store/SettingsStore.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosPer(Clock::time_point start, long count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
           static_cast<double>(count);
}

// The store as the program uses it: the default path, looked up at each operation.
void BenchSettings(const std::string& folder) {
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    store::SettingsStore store;
    constexpr long kKeys = 100;
    for (long i = 0; i < kKeys; ++i) {
        store.WriteSetting("KESSA_FTP", "type", "key" + std::to_string(i), std::to_string(i));
    }

    constexpr long kReads = 100000;
    auto start = Clock::now();
    for (long i = 0; i < kReads; ++i) {
        store.ReadSetting("KESSA_FTP", "type", "key" + std::to_string(i % kKeys), "");
    }
    std::printf("ReadSetting:                         %8.3f us\n", MicrosPer(start, kReads));

    constexpr long kWrites = 20000;
    start = Clock::now();
    for (long i = 0; i < kWrites; ++i) {
        store.WriteSetting("KESSA_FTP", "type", "key" + std::to_string(i % kKeys),
                           std::to_string(i));
    }
    std::printf("WriteSetting, changing keys:         %8.3f us\n", MicrosPer(start, kWrites));

    constexpr long kRewrites = 2000000;
    std::string value;
    start = Clock::now();
    for (long i = 0; i < kRewrites; ++i) {
        value = std::to_string(i * 255);
        store.WriteSetting("KESSA_FTP", "type", "lCurrentBytes", value);
    }
    store.Flush();
    std::printf("WriteSetting, one key back to back:  %8.3f us  (goal < 1 us)\n",
                MicrosPer(start, kRewrites));
}

void BenchQueue(const std::string& folder) {
    const std::string file = folder + "/FTPmdb.Data";
    store::QueueDb::create(file);
    store::QueueDb queue(file);
    constexpr long kRows = 10000;
    const auto start = Clock::now();
    for (long i = 0; i < kRows; ++i) {
        queue.append({"/home/rec/calls/2024/03/09/call-" + std::to_string(i) + ".wav",
                      "call-" + std::to_string(i) + ".wav"});
    }
    const double appendMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto syncStart = Clock::now();
    queue.sync();
    const double syncMs =
        std::chrono::duration<double, std::milli>(Clock::now() - syncStart).count();
    std::printf("10,000 queue appends, one commit each: %7.1f ms  (sync after: %.1f ms)\n",
                appendMs, syncMs);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string folder;
    bool remove = false;
    if (argc > 1) {
        folder = argv[1];
    } else {
        std::string pattern = "/tmp/ftpcourier-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
        remove = true;
    }
    try {
        BenchSettings(folder);
        BenchQueue(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store_bench: %s\n", e.what());
        return 1;
    }
    if (remove) fs::remove_all(folder);
    return 0;
}
