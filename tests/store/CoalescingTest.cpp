// The coalescing rule, driven step by step with a controlled clock: a rewrite of the key
// written last, less than 1 ms after that key was committed, is held in memory; any other
// operation commits it first. Another connection shows what is committed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>

#include "store/SettingsStore.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

// Counts allocations while gCountAllocations is set, to show that a held write allocates
// nothing (the byte count is rewritten after every 255-byte chunk).
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<long> gAllocations{0};
}  // namespace

// GCC 12 sees the gtest factories' new/delete pairs through these replacements at -O2
// and wrongly reports them as mismatched; both sides are malloc/free here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (gCountAllocations) ++gAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Op { Write, Read, Delete, List, Flush, Destroy };

struct Step {
    Op op;
    int atMicros;
    std::string key;
    std::string value;  // written, or expected from a read
    std::string section = "type";
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    // What another connection sees afterwards (nullopt: no such key), per key of "type".
    std::map<std::string, std::optional<std::string>> committed;
    bool held;
    int notifications;
};

Step W(int at, std::string key, std::string value) { return {Op::Write, at, key, value}; }
Step R(int at, std::string key, std::string expected) { return {Op::Read, at, key, expected}; }
Step D(int at, std::string key) { return {Op::Delete, at, key, {}}; }
Step Do(Op op, int at) { return {op, at, {}, {}}; }

TEST(Coalescing, FollowsTheRuleStepByStep) {
    const Row rows[] = {
        {"first write commits", {W(0, "k", "1")}, {{"k", "1"}}, false, 0},
        {"rewrite within 1 ms is held", {W(0, "k", "1"), W(500, "k", "2")}, {{"k", "1"}}, true, 1},
        {"newer held value replaces older, one notification",
         {W(0, "k", "1"), W(300, "k", "2"), W(600, "k", "3")},
         {{"k", "1"}},
         true,
         1},
        {"flush commits the newest held value",
         {W(0, "k", "1"), W(300, "k", "2"), W(600, "k", "3"), Do(Op::Flush, 700)},
         {{"k", "3"}},
         false,
         1},
        {"exactly 1 ms after the commit is a commit",
         {W(0, "k", "1"), W(1000, "k", "2")},
         {{"k", "2"}},
         false,
         0},
        {"the window counts from the commit, not from the last write",
         {W(0, "k", "1"), W(900, "k", "2"), W(1100, "k", "3")},
         {{"k", "3"}},
         false,
         1},
        {"committing a held value restarts the window",
         {W(0, "k", "1"), W(500, "k", "2"), Do(Op::Flush, 600), W(1200, "k", "3")},
         {{"k", "2"}},
         true,
         2},
        {"a write of another key commits the held value first",
         {W(0, "k", "1"), W(100, "k", "2"), W(200, "j", "x")},
         {{"k", "2"}, {"j", "x"}},
         false,
         1},
        {"another key in between makes the rewrite a commit",
         {W(0, "k", "1"), W(100, "j", "x"), W(200, "k", "2")},
         {{"k", "2"}, {"j", "x"}},
         false,
         0},
        {"a name in another letter case is the same key",
         {W(0, "NowDataRom", "1"), W(100, "nowdatarom", "2")},
         {{"nowDataRom", "1"}},
         true,
         1},
        {"the same key name in another section is another key",
         {W(0, "k", "1"), {Op::Write, 100, "k", "other", "Settings"}},
         {{"k", "1"}},
         false,
         0},
        {"a read commits the held value first",
         {W(0, "k", "1"), W(100, "k", "2"), R(200, "j", "")},
         {{"k", "2"}},
         false,
         1},
        {"a read of the held key returns the held value",
         {W(0, "k", "1"), W(100, "k", "2"), R(200, "k", "2")},
         {{"k", "2"}},
         false,
         1},
        {"a delete commits first, and the next write is a commit",
         {W(0, "k", "1"), W(100, "k", "2"), D(200, "k"), W(300, "k", "3")},
         {{"k", "3"}},
         false,
         1},
        {"a listing commits the held value first",
         {W(0, "k", "1"), W(100, "k", "2"), Do(Op::List, 200)},
         {{"k", "2"}},
         false,
         1},
        {"closing the store commits the held value",
         {W(0, "k", "1"), W(100, "k", "2"), Do(Op::Destroy, 200)},
         {{"k", "2"}},
         false,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        const std::string file = dir / "settings.db";
        SteadyClock::time_point now{};
        const SteadyClock::time_point base = SteadyClock::time_point{} + std::chrono::hours(1);
        int notifications = 0;
        const testsupport::TestSteadyClock clock([&now] { return now; });
        auto store = std::make_unique<store::SettingsStore>(file);
        store->SetHeldWriteNotifier([&notifications] { ++notifications; });
        for (const Step& s : row.steps) {
            now = base + std::chrono::microseconds(s.atMicros);
            switch (s.op) {
                case Op::Write:
                    store->WriteSetting("KESSA_FTP", s.section, s.key, s.value);
                    break;
                case Op::Read:
                    EXPECT_EQ(store->ReadSetting("KESSA_FTP", s.section, s.key, ""), s.value);
                    break;
                case Op::Delete:
                    store->DeleteSetting("KESSA_FTP", s.section, s.key);
                    break;
                case Op::List:
                    store->List();
                    break;
                case Op::Flush:
                    store->Flush();
                    break;
                case Op::Destroy:
                    store.reset();
                    break;
            }
        }
        for (const auto& [key, value] : row.committed) {
            EXPECT_EQ(testsupport::PeekSetting(file, "KESSA_FTP", "type", key), value) << key;
        }
        EXPECT_EQ(store ? store->HasHeldWrite() : false, row.held);
        EXPECT_EQ(notifications, row.notifications);
    }
}

TEST(Coalescing, AHeldWriteAllocatesNothing) {
    testsupport::TempDir dir;
    store::SettingsStore store(dir / "settings.db");
    const SteadyClock::time_point now = SteadyClock::now();
    const testsupport::TestSteadyClock clock(
        [now] { return now; });  // every rewrite inside the window
    int notifications = 0;
    store.SetHeldWriteNotifier([&notifications] { ++notifications; });
    std::vector<std::string> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back("longer than the short-string buffer " + std::to_string(i * 255));
    store.WriteSetting("KESSA_FTP", "type", "lCurrentBytes", "0");
    // The first held write sizes the buffer that every later one reuses.
    store.WriteSetting("KESSA_FTP", "type", "lCurrentBytes", values.back() + "...");
    gAllocations = 0;
    gCountAllocations = true;
    for (const std::string& v : values) store.WriteSetting("KESSA_FTP", "type", "lCurrentBytes", v);
    gCountAllocations = false;
    EXPECT_EQ(gAllocations.load(), 0);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(store.HasHeldWrite());
    store.Flush();
    EXPECT_EQ(testsupport::PeekSetting(dir / "settings.db", "KESSA_FTP", "type", "lCurrentBytes"),
              values.back());
}

// The upload's pattern on the real clock: a byte count rewritten back to back. Whatever
// is held, the last value lands once the host flushes, and the file never holds a value
// that was not written.
TEST(Coalescing, HotRewritesEndWithTheLastValue) {
    testsupport::TempDir dir;
    const std::string file = dir / "settings.db";
    store::SettingsStore store(file);
    int notifications = 0;
    store.SetHeldWriteNotifier([&notifications] { ++notifications; });
    constexpr int kWrites = 200000;
    for (int i = 1; i <= kWrites; ++i) {
        store.WriteSetting("KESSA_FTP", "type", "lCurrentBytes", std::to_string(i * 255));
    }
    const auto seen = testsupport::PeekSetting(file, "KESSA_FTP", "type", "lCurrentBytes");
    ASSERT_TRUE(seen.has_value());
    const long committed = std::stol(*seen);
    EXPECT_EQ(committed % 255, 0);
    EXPECT_LE(committed, kWrites * 255L);
    EXPECT_EQ(store.HasHeldWrite(), committed != kWrites * 255L);
    EXPECT_GT(notifications, 0);
    store.Flush();
    EXPECT_EQ(testsupport::PeekSetting(file, "KESSA_FTP", "type", "lCurrentBytes"),
              std::to_string(kWrites * 255L));
}

}  // namespace
