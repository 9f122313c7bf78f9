// Two processes writing the same section at once: this test and the real ftpcourier-ctl
// in a shell loop. Afterwards every key holds the last value its writer wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/SettingsStore.h"
#include "support/ConfigHome.h"
#include "support/RunProcess.h"
#include "support/Sql.h"
#include "support/TempDir.h"

namespace {

TEST(Concurrency, NoWriteOfEitherProcessIsLost) {
    testsupport::TempDir dir;
    const testsupport::ConfigHome home(dir / "config");
    const std::string file = home.storeFile();
    constexpr int kKeys = 8;

    // The companion's side: ftpcourier-ctl set, one process per write, for 3 seconds.
    const std::string loop =
        "i=0; end=$(( $(date +%s) + 3 )); "
        "while [ \"$(date +%s)\" -lt \"$end\" ]; do i=$((i+1)); "
        "\"$0\" set KESSA_FTP type ctl$((i % 8)) \"$i\" || exit 1; done; echo \"$i\"";
    std::atomic<bool> done{false};
    testsupport::ProcessResult companion;
    std::thread other([&] {
        companion = testsupport::RunProcess("/bin/sh", {"-c", loop, testsupport::CtlPath()}, {},
                                            std::chrono::seconds(60));
        done = true;
    });

    // The program's side: its own keys, and the byte count rewritten back to back.
    long n = 0;
    {
        store::SettingsStore store;
        while (!done) {
            ++n;
            store.WriteSetting("KESSA_FTP", "type", "mine" + std::to_string(n % kKeys),
                               std::to_string(n));
            for (int b = 1; b <= 50; ++b) {
                store.WriteSetting("KESSA_FTP", "type", "lCurrentBytes",
                                   std::to_string(n * 1000 + b));
            }
        }
        store.Flush();
    }
    other.join();

    ASSERT_EQ(companion.exitCode, 0) << companion.err;
    const long last = std::stol(companion.out);
    ASSERT_GE(last, kKeys) << "the companion loop wrote too little to prove anything";
    ASSERT_GE(n, kKeys);
    for (int j = 0; j < kKeys; ++j) {
        const long ctlLast = last - ((last - j) % kKeys + kKeys) % kKeys;
        const long mineLast = n - ((n - j) % kKeys + kKeys) % kKeys;
        EXPECT_EQ(testsupport::PeekSetting(file, "KESSA_FTP", "type", "ctl" + std::to_string(j)),
                  std::to_string(ctlLast));
        EXPECT_EQ(testsupport::PeekSetting(file, "KESSA_FTP", "type", "mine" + std::to_string(j)),
                  std::to_string(mineLast));
    }
    EXPECT_EQ(testsupport::PeekSetting(file, "KESSA_FTP", "type", "lCurrentBytes"),
              std::to_string(n * 1000 + 50));
}

}  // namespace
