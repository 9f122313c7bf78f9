// The activity log: its place under XDG_STATE_HOME, one dated line per event, rotation to
// one older file, and the same lines on stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/Clock.h"
#include "store/ActivityLog.h"
#include "support/Files.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace {

namespace fs = std::filesystem;

TEST(ActivityLog, DefaultPathFollowsXdgStateHome) {
    testsupport::ScopedEnv home("HOME", "/home/op");
    struct Row {
        const char* stateHome;  // nullptr: unset
        std::string path;
    };
    const Row rows[] = {
        {"/var/st", "/var/st/ftpcourier/activity.log"},
        {nullptr, "/home/op/.local/state/ftpcourier/activity.log"},
        {"", "/home/op/.local/state/ftpcourier/activity.log"},
        {"relative/st", "/home/op/.local/state/ftpcourier/activity.log"},  // invalid: ignored
    };
    for (const Row& row : rows) {
        testsupport::ScopedEnv state("XDG_STATE_HOME", row.stateHome);
        EXPECT_EQ(store::ActivityLog::DefaultPath(), row.path)
            << (row.stateHome ? row.stateHome : "unset");
        EXPECT_EQ(store::ActivityLog::DefaultFolder() + "/activity.log", row.path);
    }
}

TEST(ActivityLog, DatedLinesInFoldersItMakesPrivate) {
    testsupport::TempDir dir;
    testsupport::TestClock clock;
    const std::string path = dir / "state/ftpcourier/activity.log";
    store::ActivityLog log(path, store::ActivityLog::kDefaultMaxBytes, false);
    log.write("Connected to 127.0.0.1:2121 as courier");
    log.write("Upload of a as b failed: 553 Refused.\r\n");  // a reply's line end
    log.write("two\nlines");
    const std::string stamp = clk::FormatDateTime(clk::Now());
    EXPECT_EQ(testsupport::ReadFileBytes(path),
              stamp + " Connected to 127.0.0.1:2121 as courier\n" + stamp +
                  " Upload of a as b failed: 553 Refused.\n" + stamp + " two lines\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state/ftpcourier").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ActivityLog, RotatesToOneOlderFile) {
    testsupport::TempDir dir;
    const std::string path = dir / "activity.log";
    store::ActivityLog log(path, 100, false);
    for (int i = 0; i < 20; ++i) log.write("event " + std::to_string(i));  // 28 bytes each
    // Never more than the bound plus one line, and the newest line is always in the file.
    EXPECT_LE(fs::file_size(path), 100u + 28u);
    EXPECT_LE(fs::file_size(path + ".1"), 100u + 28u);
    EXPECT_FALSE(fs::exists(path + ".2"));
    const std::string current = testsupport::ReadFileBytes(path);
    EXPECT_NE(current.find(" event 19\n"), std::string::npos) << current;
    EXPECT_EQ(current.find(" event 0\n"), std::string::npos);
    EXPECT_EQ(testsupport::ReadFileBytes(path + ".1").find(" event 19\n"), std::string::npos);
}

TEST(ActivityLog, EchoesEachLineOnStderr) {
    testsupport::TempDir dir;
    store::ActivityLog log(dir / "activity.log", store::ActivityLog::kDefaultMaxBytes, true);
    ::testing::internal::CaptureStderr();
    log.write("Gave up a as b after 3 failed transfers");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("ftpcourier: ")) << err;
    EXPECT_TRUE(err.ends_with(" Gave up a as b after 3 failed transfers\n")) << err;
}

// Server text in a line (a greeting, a 530) reaches the file and stderr, both read on
// terminals, with its control characters escaped.
TEST(ActivityLog, ControlCharactersAreEscapedInTheFileAndOnStderr) {
    testsupport::TempDir dir;
    testsupport::TestClock clock;
    const std::string path = dir / "activity.log";
    store::ActivityLog log(path, store::ActivityLog::kDefaultMaxBytes, true);
    ::testing::internal::CaptureStderr();
    log.write("Login refused: 530 \x1b[31mred\x1b]0;owned\x07 \xc2\x9b \x9b\tend\r\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = clk::FormatDateTime(clk::Now()) +
                             " Login refused: 530 \\x1b[31mred\\x1b]0;owned\\x07 \\xc2\\x9b "
                             "\\x9b\tend\n";
    EXPECT_EQ(testsupport::ReadFileBytes(path), line);
    EXPECT_EQ(err, "ftpcourier: " + line);
}

TEST(ActivityLog, AnUnwritablePlaceDropsTheLineQuietly) {
    testsupport::TempDir dir;
    // An ordinary file where the log's folder belongs: no folder can be made there, not even
    // by root.
    const std::string blocker = dir / "state";
    testsupport::WriteFileBytes(blocker, "not a folder");
    const std::string path = blocker + "/ftpcourier/activity.log";
    store::ActivityLog log(path, 100, false);
    store::ActivityLog nowhere("/dev/null/ftpcourier/activity.log", 100, false);
    testsupport::TestClock clock;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(log.write("dropped"));
    EXPECT_NO_THROW(nowhere.write("dropped"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testsupport::ReadFileBytes(blocker), "not a folder");
    EXPECT_FALSE(fs::exists(path));

    // Once the place can be written again, the next line is there, the dropped one is not.
    fs::remove(blocker);
    log.write("kept");
    EXPECT_EQ(testsupport::ReadFileBytes(path), clk::FormatDateTime(clock.Now()) + " kept\n");
}

}  // namespace
