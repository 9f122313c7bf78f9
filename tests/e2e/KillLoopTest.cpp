// The real program killed (SIGKILL) at random moments of its billing import, again and
// again, while a companion process appends to the billing file; after the last restart
// every line is queued exactly once. FTPCOURIER_KILLLOOP_RUNS sets the number of kills
// (default 4, a short run for CI).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::WaitUntil;

// Lines of the block the test appends before each run, on top of the companion's.
constexpr int kBlockLines = 40000;

class KillLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = temp_ + "/app/";
        fs::create_directories(app_);
        fs::copy_file(FTPCOURIER_BIN, app_ + "ftpcourier");
        setenv("XDG_CONFIG_HOME", (temp_ + "/config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + temp_ + "/no-bus").c_str(), 1);
        ASSERT_EQ(testsupport::RunProcess(FTPCOURIER_CTL, {"queue", "init", app_}).exitCode, 0);
    }

    void TearDown() override {
        program_.reset();
        if (HasFailure()) {
            dir_.Keep();
            std::cerr << "application folder kept in " << temp_ << "\n";
        }
    }

    // The local paths of the queue, as another process reads them; empty when the file is
    // locked for longer than the busy timeout.
    std::vector<std::string> QueuedPaths() const {
        std::vector<std::string> paths;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((app_ + "FTPmdb.Data").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT oldData FROM FtpData", -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return paths;
    }
    std::size_t QueuedCount() const { return QueuedPaths().size(); }

    void AppendBlock(int run) {
        std::string bytes;
        for (int i = 0; i < kBlockLines; ++i) {
            const std::string name = "k" + std::to_string(run) + "_" + std::to_string(i) + ".wav";
            bytes += "/rec/" + name + "," + name + "\r\n";
            expected_.push_back("/rec/" + name);
        }
        std::ofstream(app_ + "CallBill.txt", std::ios::binary | std::ios::app) << bytes;
    }

    // A companion appending COUNT lines from FIRST in the background, in MODE.
    std::unique_ptr<Child> StartCompanion(const std::string& mode, int first, int count) {
        for (int n = first; n < first + count; ++n)
            expected_.push_back("/rec/c" + std::to_string(n) + ".wav");
        return std::make_unique<Child>(
            std::vector<std::string>{BILLING_COMPANION, app_ + "CallBill.txt", mode,
                                     std::to_string(first), std::to_string(count), "20000"},
            temp_ + "/companion.out");
    }

    void StartProgram() {
        program_ = std::make_unique<Child>(std::vector<std::string>{app_ + "ftpcourier"},
                                           temp_ + "/program.out");
    }

    testsupport::TempDir dir_{"killloop"};
    const std::string temp_ = dir_.path();
    std::string app_;
    std::unique_ptr<Child> program_;
    std::vector<std::string> expected_;
};

TEST_F(KillLoopTest, EveryLineQueuedExactlyOnceAcrossKills) {
    const char* env = std::getenv("FTPCOURIER_KILLLOOP_RUNS");
    const int runs = env ? std::max(1, std::atoi(env)) : 4;
    std::mt19937 random(std::random_device{}());
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        AppendBlock(run);
        auto companion = StartCompanion(run % 2 == 0 ? "close" : "hold", run * 1000, 300);
        const std::size_t before = QueuedCount();
        StartProgram();
        if (run % 3 != 2) {
            // In the middle of a pass: soon after its first commit.
            ASSERT_TRUE(WaitUntil([&] { return QueuedCount() > before; }, 30s));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
        } else {
            // Anywhere in the first two ticks: claims, settling, deletes.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(4500, 11000)(random)));
        }
        ASSERT_TRUE(program_->Signal(SIGKILL));
        int status = 0;
        ASSERT_TRUE(program_->WaitExit(10s, status));
        int companionStatus = -1;
        ASSERT_TRUE(companion->WaitExit(30s, companionStatus));
        ASSERT_EQ(companionStatus, 0);
    }

    StartProgram();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return !fs::exists(app_ + "CallBill.txt") && !fs::exists(app_ + "CallBill.txt.claimed");
        },
        120s));
    ASSERT_EQ(testsupport::RunProcess(FTPCOURIER_CTL, {"stop"}).exitCode, 0);
    int status = -1;
    ASSERT_TRUE(program_->WaitExit(20s, status));
    EXPECT_EQ(status, 0);

    std::map<std::string, int> times;
    for (const std::string& path : QueuedPaths()) ++times[path];
    int missing = 0, twice = 0;
    for (const std::string& path : expected_) {
        const auto found = times.find(path);
        missing += found == times.end();
        twice += found != times.end() && found->second > 1;
    }
    EXPECT_EQ(missing, 0) << "of " << expected_.size();
    EXPECT_EQ(twice, 0) << "of " << expected_.size();
    EXPECT_EQ(times.size(), expected_.size());  // nothing queued that was not written
}

}  // namespace
}  // namespace e2e
