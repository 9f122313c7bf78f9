// The retry schedule on its own: the delays, when a pair is given up, which pairs are due,
// and the second chances, on time points of its own (no clock is read).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier/RetrySchedule.h"

namespace {

using namespace std::chrono_literals;

const clk::TimePoint kStart{std::chrono::hours(1000)};

TEST(RetryDelay, DoublesFromFiveSecondsToTenMinutes) {
    const std::vector<std::pair<int32_t, std::chrono::seconds>> rows = {
        {0, 0s},  {1, 0s},   {2, 5s},   {3, 10s},  {4, 20s},   {5, 40s},
        {6, 80s}, {7, 160s}, {8, 320s}, {9, 600s}, {10, 600s}, {1000, 600s},
    };
    for (const auto& [failures, delay] : rows) {
        EXPECT_EQ(courier::RetryDelay(failures), delay) << failures;
    }
}

// Steps on one pair: 'R' refused, 'T' a transient failure, each AFTER its time point.
TEST(RetrySchedule, GivesUpAtTheThirdRefusalOrAfterADayOfFailures) {
    struct Step {
        char kind;
        std::chrono::seconds after;  // from the start
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int givenUpAt;  // the step that gives the pair up; -1: none
        bool transientOnly;
    };
    const Row rows[] = {
        {"ThirdRefusal", {{'R', 0s}, {'R', 10s}, {'R', 20s}}, 2, false},
        {"RefusalsAmongTransientFailures",
         {{'T', 0s}, {'R', 10s}, {'T', 20s}, {'R', 30s}, {'T', 40s}, {'R', 50s}},
         5,
         false},
        {"TransientForADay", {{'T', 0s}, {'T', 3600s}, {'T', 86399s}, {'T', 86400s}}, 3, true},
        {"OneRefusalThenADay", {{'R', 0s}, {'T', 86400s}}, 1, false},
        // A clock set back starts the day again from there.
        {"ClockSetBack", {{'T', 86400s}, {'T', 0s}, {'T', 86399s}, {'T', 86400s}}, 3, true},
    };
    const store::QueueRow pair{"/rec/a.wav", "a.wav"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        courier::RetrySchedule schedule;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const courier::RetrySchedule::Verdict verdict =
                schedule.failed(pair, row.steps[i].kind == 'R', kStart + row.steps[i].after);
            EXPECT_EQ(verdict.attempts, static_cast<int32_t>(i + 1)) << i;
            EXPECT_EQ(verdict.giveUp, static_cast<int>(i) == row.givenUpAt) << i;
            if (verdict.giveUp) {
                EXPECT_EQ(verdict.transientOnly, row.transientOnly);
            }
        }
        EXPECT_EQ(schedule.attemptsOf(pair), static_cast<int32_t>(row.steps.size()));
        schedule.succeeded(pair);
        EXPECT_EQ(schedule.attemptsOf(pair), 0);
        EXPECT_TRUE(schedule.empty());
    }
}

// A failed pair waits for its delay; a pair of another local file going to the same remote
// name waits behind it; a clock set back does not hold it.
TEST(RetrySchedule, FailedPairsAndTheirNamesakesWaitForTheDelay) {
    const store::QueueRow failed{"/rec/a.wav", "out/a.wav"};
    const store::QueueRow namesake{"/rec/a2.wav", " out/a.wav "};
    const store::QueueRow other{"/rec/b.wav", "out/b.wav"};
    courier::RetrySchedule schedule;
    schedule.failed(failed, false, kStart);
    EXPECT_TRUE(schedule.due(failed, kStart));  // after the first failure: only moved behind
    schedule.failed(failed, false, kStart + 1s);
    struct Row {
        const store::QueueRow* pair;
        std::chrono::seconds at;
        bool due;
    };
    const Row rows[] = {
        {&failed, 1s, false},   {&failed, 5s, false}, {&failed, 6s, true},
        {&failed, -1s, true},  // the clock went back before the first failure
        {&namesake, 6s, false}, {&other, 1s, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(schedule.due(*row.pair, kStart + row.at), row.due)
            << row.pair->remoteName << " at " << row.at.count();
    }
    EXPECT_TRUE(schedule.hasFailed(failed));
    EXPECT_FALSE(schedule.hasFailed(namesake));

    // The failed pair left by other hands: it no longer holds its namesake back.
    schedule.keepOnly({other}, {namesake});
    EXPECT_FALSE(schedule.hasFailed(failed));
    EXPECT_TRUE(schedule.due(namesake, kStart));
}

// A pair given up after transient failures only gets one second chance per run; one given
// up after a refusal, or retried by hand already, gets none.
TEST(RetrySchedule, SecondChanceOncePerPairAfterTransientFailuresOnly) {
    const store::QueueRow transient{"/rec/t.wav", "t.wav"};
    const store::QueueRow refused{"/rec/r.wav", "r.wav"};
    const store::QueueRow byHand{"/rec/h.wav", "h.wav"};
    courier::RetrySchedule schedule;
    std::vector<store::QueueRow> retried;
    const auto retry = [&](const store::QueueRow& pair) {
        retried.push_back(pair);
        return !(pair == byHand);  // already back in the queue
    };
    schedule.gaveUp(transient, true);
    schedule.gaveUp(refused, false);
    schedule.gaveUp(byHand, true);
    schedule.giveSecondChances(retry);
    EXPECT_EQ(retried, (std::vector<store::QueueRow>{transient, byHand}));

    // Nothing waits any more; given up again, only the one that had no chance gets one.
    retried.clear();
    schedule.giveSecondChances(retry);
    EXPECT_TRUE(retried.empty());
    schedule.gaveUp(transient, true);
    schedule.gaveUp(byHand, true);
    schedule.giveSecondChances(retry);
    EXPECT_EQ(retried, (std::vector<store::QueueRow>{byHand}));
}

}  // namespace
