// The order in which free sessions take pairs, on the rule alone: named pairs first, fresh
// work before due retries, and never a remote name that another session has under way.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "courier/PairOrder.h"
#include "courier/RetrySchedule.h"

namespace {

using namespace std::chrono_literals;

const clk::TimePoint kStart{std::chrono::hours(1000)};

// "LOCAL|REMOTE", or one name for both.
store::QueueRow Pair(const std::string& text) {
    const auto bar = text.find('|');
    if (bar == std::string::npos) return {"/rec/" + text, text};
    return {"/rec/" + text.substr(0, bar), text.substr(bar + 1)};
}

TEST(PickNextPair, KeepsTheDeliveryOrderBesideOtherSessions) {
    struct Row {
        const char* name;
        std::vector<std::string> requests, rows;
        std::set<std::string> underWay;
        std::vector<std::string> failed;     // failed once just before the pick: not due yet
        std::vector<std::string> failedDue;  // failed once long before: due again
        const char* picked;                  // local name of the pick; "" none
        courier::PairSource source;
    };
    const Row rows[] = {
        {"NamedFirst",
         {"n.wav"},
         {"a.wav", "b.wav"},
         {},
         {},
         {},
         "n.wav",
         courier::PairSource::Named},
        {"HeadWhenNoRequest",
         {},
         {"a.wav", "b.wav"},
         {},
         {},
         {},
         "a.wav",
         courier::PairSource::Queue},
        {"NextBesideTheHeadUnderWay",
         {},
         {"a.wav", "b.wav"},
         {"a.wav"},
         {},
         {},
         "b.wav",
         courier::PairSource::Queue},
        {"NamedUnderWayThenQueue",
         {"n.wav"},
         {"a.wav"},
         {"n.wav"},
         {},
         {},
         "a.wav",
         courier::PairSource::Queue},
        // Same remote name: the later waits for the earlier, in the queue and across the
        // requests and the queue; names compare without the spaces around them.
        {"SameNameWaits",
         {},
         {"a1|a.wav", "a2|a.wav", "b.wav"},
         {"a.wav"},
         {},
         {},
         "b.wav",
         courier::PairSource::Queue},
        {"SameNameOnlyLeft",
         {},
         {"a1|a.wav", "a2|a.wav"},
         {"a.wav"},
         {},
         {},
         "",
         courier::PairSource::Queue},
        {"RequestSameNameAsQueueUnderWay",
         {"n|a.wav"},
         {"a.wav", "c.wav"},
         {"a.wav"},
         {},
         {},
         "c.wav",
         courier::PairSource::Queue},
        {"SpacesAroundTheName",
         {},
         {" a.wav ", "b.wav"},
         {"a.wav"},
         {},
         {},
         "b.wav",
         courier::PairSource::Queue},
        // A failed pair holds back its later namesakes until its retry is due.
        {"FailedHoldsItsName",
         {},
         {"a2|a.wav", "b.wav", "a1|a.wav"},
         {},
         {"a1|a.wav"},
         {},
         "b.wav",
         courier::PairSource::Queue},
        {"FailedNotDueNothing", {}, {"a.wav"}, {}, {"a.wav"}, {}, "", courier::PairSource::Queue},
        {"FreshBeforeDueRetry",
         {"n.wav"},
         {"b.wav"},
         {},
         {},
         {"n.wav"},
         "b.wav",
         courier::PairSource::Queue},
        {"DueRetryWhenNothingFresh",
         {},
         {"a.wav"},
         {},
         {},
         {"a.wav"},
         "a.wav",
         courier::PairSource::Queue},
        {"DueRetryNotBesideItsNamesake",
         {},
         {"a.wav", "b.wav"},
         {"b.wav", "a.wav"},
         {},
         {"a.wav"},
         "",
         courier::PairSource::Queue},
        {"Empty", {}, {}, {}, {}, {}, "", courier::PairSource::Queue},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        courier::RetrySchedule schedule;
        const clk::TimePoint now = kStart + 1h;
        // Twice: the second failure in a row waits 5 s.
        for (const std::string& name : row.failed) {
            schedule.failed(Pair(name), false, now);
            schedule.failed(Pair(name), false, now);
        }
        for (const std::string& name : row.failedDue) {
            schedule.failed(Pair(name), false, kStart);
            schedule.failed(Pair(name), false, kStart);
        }
        std::vector<store::QueueRow> requests, queue;
        for (const std::string& name : row.requests) requests.push_back(Pair(name));
        for (const std::string& name : row.rows) queue.push_back(Pair(name));
        courier::PairPick picked;
        const courier::PickResult result =
            courier::PickNextPair(requests, queue, true, row.underWay, schedule, now, picked);
        if (std::string(row.picked).empty()) {
            EXPECT_EQ(result, courier::PickResult::NoneDue);
            continue;
        }
        ASSERT_EQ(result, courier::PickResult::Picked);
        EXPECT_EQ(picked.pair.localPath, Pair(row.picked).localPath);
        EXPECT_EQ(picked.source, row.source);
    }
}

// Given only the queue's head, the rule asks for the whole queue where the answer lies
// beyond it, and answers from the head alone where it does not.
TEST(PickNextPair, AsksForTheWholeQueueOnlyWhenTheHeadDoesNotAnswer) {
    courier::RetrySchedule schedule;
    const clk::TimePoint now = kStart;
    courier::PairPick picked;
    const std::vector<store::QueueRow> head = {Pair("a.wav")};
    EXPECT_EQ(courier::PickNextPair({}, head, false, {}, schedule, now, picked),
              courier::PickResult::Picked);
    EXPECT_EQ(courier::PickNextPair({}, head, false, {"a.wav"}, schedule, now, picked),
              courier::PickResult::NeedAllRows);
    EXPECT_EQ(courier::PickNextPair({}, {}, false, {}, schedule, now, picked),
              courier::PickResult::NoneDue);
    schedule.failed(Pair("a.wav"), false, now);
    schedule.failed(Pair("a.wav"), false, now);
    EXPECT_EQ(courier::PickNextPair({}, head, false, {}, schedule, now, picked),
              courier::PickResult::NeedAllRows);
    EXPECT_EQ(courier::PickNextPair({}, head, true, {}, schedule, now, picked),
              courier::PickResult::NoneDue);
}

TEST(SessionsWanted, OneWithoutABacklogElseUpToTheSettingAndTheServersLimit) {
    struct Row {
        int setting;
        int64_t waiting;
        int serverLimit;
        int wanted;
    };
    const Row rows[] = {
        {2, 0, 0, 1},  {8, 1, 0, 1},  {2, 2, 0, 2},  {3, 20, 0, 3}, {8, 5, 0, 5},
        {1, 20, 0, 1}, {3, 20, 1, 1}, {3, 20, 2, 2}, {3, 20, 5, 3}, {8, 0, 1, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(courier::SessionsWanted(r.setting, r.waiting, r.serverLimit), r.wanted)
            << r.setting << " " << r.waiting << " " << r.serverLimit;
    }
}

}  // namespace
