#pragma once
// A fresh temporary application folder (queue database, log folder switched on) and a
// settings store of its own (XDG_CONFIG_HOME) for every test, an injected clock, and a
// core that runs its real start-up and shutdown, without a view.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "courier/BillingImport.h"
#include "courier/ConnectionManager.h"
#include "courier/Courier.h"
#include "courier/FlagPoll.h"
#include "courier/RunContext.h"
#include "courier/Status.h"
#include "courier/UploadCycle.h"
#include "support/AppFolder.h"
#include "support/TestClock.h"

namespace couriertest {

class CourierTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The core under test, created by SetUp; start() is the test's to call.
    courier::Courier& courier() { return *courier_; }
    // What the core shows.
    const courier::Status& Shown() const { return courier_->status(); }

    // The shared flags and the configuration, as the companion sees them. A missing key
    // reads as std::nullopt.
    static void SetFlag(const std::string& key, const std::string& value);
    static void DeleteFlag(const std::string& key);
    static std::optional<std::string> Flag(const std::string& key);
    static void SetConfig(const std::string& key, const std::string& value);

    // Writes RECini.ini with this "Auto" value in [Language].
    void WriteLanguageFile(const std::string& value) const;

    // A settings folder whose store file is no database: every operation there fails.
    std::string BrokenConfigHome() const;

    // Every line of today's log file, without the line ends.
    std::vector<std::string> LogLines() const;

    // The injected clock: whole seconds, moved only by Advance.
    clk::TimePoint Now() const { return clock_.Now(); }
    void Advance(std::chrono::seconds d) { clock_.Advance(d); }

    // Processes events until PREDICATE holds or TIMEOUT passes; returns the predicate.
    template <typename Predicate>
    static bool WaitFor(Predicate predicate,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Declared in the order of building: the core goes first, the folder last.
    testsupport::AppFolder folder_{"courier"};
    const std::string tempDir_ = folder_.tempDir(), appDir_ = folder_.appDir();
    testsupport::TestClock clock_;  // whole seconds, moved only by Advance
    courier::StatusView noView_;
    std::unique_ptr<courier::Courier> courier_;

  private:
    static bool ProcessUntil(const std::function<bool()>& predicate,
                             std::chrono::milliseconds timeout);
};

template <typename Predicate>
bool CourierTest::WaitFor(Predicate predicate, std::chrono::milliseconds timeout) {
    return ProcessUntil(std::function<bool()>(predicate), timeout);
}

// The words each language shows, for the checks of the display.
struct LanguageWords {
    courier::Language language;
    const char* server;      // string 423
    const char* user;        // string 424
    const char* connecting;  // string 430
    const char* folder;      // string 425
};
const LanguageWords& WordsOf(courier::Language language);

}  // namespace couriertest
