// The flag poll: the companion's upload request and exit order.
#include <optional>
#include <ostream>
#include <string>

#include "CourierFixture.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/ScopedEnv.h"

namespace couriertest {
namespace {

struct FlagRow {
    const char* name;
    std::optional<std::string> request;  // "Timer5" before the tick; nullopt: missing
    std::optional<std::string> running;  // "FTP_OK" before the tick; nullopt: deleted
    std::optional<std::string> requestAfter;
    bool uploadArmed;
    bool exits;
};

// Test names show the row by its name.
void PrintTo(const FlagRow& row, std::ostream* os) { *os << row.name; }

class FlagPollTest : public CourierTest, public ::testing::WithParamInterface<FlagRow> {};

TEST_P(FlagPollTest, TakesRequestsAndObeysTheExitOrder) {
    const FlagRow& row = GetParam();
    courier().start();
    ASSERT_TRUE(courier().flagPoll().polls().active);
    if (row.request) SetFlag(keys::kUploadRequest, *row.request);
    if (row.running) {
        SetFlag(keys::kRunning, *row.running);
    } else {
        DeleteFlag(keys::kRunning);
    }

    courier().flagPoll().tick();

    EXPECT_EQ(Flag(keys::kUploadRequest), row.requestAfter);
    EXPECT_EQ(courier().upload().nextTick().active, row.uploadArmed);
    // A request's upload runs as soon as the event loop is free.
    if (row.uploadArmed) {
        EXPECT_EQ(courier().upload().nextTick().intervalMs, 0);
    }
    EXPECT_EQ(courier().stopped(), row.exits);
    if (row.exits) {
        EXPECT_EQ(courier().exitCode(), 0);
        EXPECT_FALSE(courier().flagPoll().polls().active);
    } else {
        EXPECT_TRUE(courier().flagPoll().polls().active);
    }
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FlagPollTest,
    ::testing::Values(
        FlagRow{"RequestTaken", "True", "True", "False", true, false},
        FlagRow{"LowerCaseRequestIgnored", "true", "True", "true", false, false},
        FlagRow{"NoRequest", std::nullopt, "True", std::nullopt, false, false},
        FlagRow{"FalseRequest", "False", "True", "False", false, false},
        FlagRow{"ExitOrder", "False", "False", "False", false, true},
        // The request is taken first; the shutdown then disarms the upload tick again.
        FlagRow{"RequestAndExitInOneTick", "True", "False", "False", false, true},
        FlagRow{"RunningFlagDeleted", std::nullopt, std::nullopt, std::nullopt, false, true},
        FlagRow{"LowerCaseExitIgnored", std::nullopt, "false", std::nullopt, false, false},
        FlagRow{"OtherRunningValueKeepsRunning", std::nullopt, "Yes", std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing store ends only the tick: one line under the poll's tag, the program keeps
// running, and the next tick runs normally.
TEST_F(CourierTest, FlagPollFailureEndsOnlyThatTick) {
    courier().start();
    SetFlag(keys::kUploadRequest, "True");
    {
        const testsupport::ScopedEnv brokenStore("XDG_CONFIG_HOME", BrokenConfigHome().c_str());

        courier().flagPoll().tick();

        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("Timer1")) << lines[0];
        EXPECT_FALSE(courier().stopped());
        EXPECT_TRUE(courier().flagPoll().polls().active);
    }
    courier().flagPoll().tick();
    EXPECT_EQ(Flag(keys::kUploadRequest), "False");
    EXPECT_TRUE(courier().upload().nextTick().active);
    EXPECT_EQ(LogLines().size(), 1u);
}

// Between the polls, the store's watch notices what the companion commits from its own
// connection and runs the poll at once; a failing check stays quiet, the poll logs the
// failure.
TEST_F(CourierTest, StoreWatchTakesTheCompanionsFlagsBetweenPolls) {
    courier().start();
    courier().flagPoll().setPollIntervalForTesting(
        std::chrono::milliseconds(0));  // only the watch can bring the flags in now
    courier().flagPoll().checkForChange();
    store::SettingsStore companion(store::Settings().Path());
    const auto companionSets = [&](const char* key, const char* value) {
        companion.WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
        companion.Flush();
    };

    companionSets(keys::kUploadRequest, "True");
    // Taken (its upload tick has run already: nothing is connected here).
    ASSERT_TRUE(WaitFor([&] { return Flag(keys::kUploadRequest) == "False"; }));

    {
        const testsupport::ScopedEnv brokenStore("XDG_CONFIG_HOME", BrokenConfigHome().c_str());
        courier().flagPoll().checkForChange();
        EXPECT_TRUE(LogLines().empty());
    }
    courier().flagPoll().checkForChange();  // back on the real store

    companionSets(keys::kRunning, "False");
    ASSERT_TRUE(WaitFor([&] { return courier().stopped(); }));
    EXPECT_EQ(courier().exitCode(), 0);
    EXPECT_FALSE(courier().flagPoll().changeCheckPending());
    EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace couriertest
