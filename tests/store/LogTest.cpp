// The diagnostic log in a private application folder, with the clock under test control.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "base/Clock.h"
#include "store/Log.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store::SetLogAppFolder(dir.path() + "/");
        logDir = dir / "log";
    }
    void EnableLogging() {
        fs::create_directories(logDir);
        testsupport::WriteFileBytes(logDir + "/keep", "");
    }
    std::string LogFile(const char* date) const { return logDir + "/log" + date + ".txt"; }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(logDir)) return names;
        for (const auto& e : fs::directory_iterator(logDir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("log", 0) == 0) names.push_back(name);
        }
        return names;
    }
    testsupport::TempDir dir;
    std::string logDir;
    testsupport::TestClock clock{testsupport::LocalTime(2024, 3, 9, 14, 5, 7)};
};

TEST_F(LogTest, WritesOnlyWhileTheFolderHoldsAnOrdinaryFile) {
    struct Row {
        const char* name;
        std::function<void(const std::string&)> prepare;
    };
    const Row rows[] = {
        {"no folder", [](const std::string&) {}},
        {"empty folder", [](const std::string& d) { fs::create_directories(d); }},
        {"only a hidden file",
         [](const std::string& d) {
             fs::create_directories(d);
             testsupport::WriteFileBytes(d + "/.hidden", "x");
         }},
        {"only a sub-folder", [](const std::string& d) { fs::create_directories(d + "/sub"); }},
        {"only a FIFO",
         [](const std::string& d) {
             fs::create_directories(d);
             ::mkfifo((d + "/pipe").c_str(), 0600);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(logDir);
        r.prepare(logDir);
        const bool existed = fs::exists(logDir);
        store::WriteLog("Type mismatchTimer1");
        EXPECT_TRUE(LogFiles().empty());
        EXPECT_EQ(fs::exists(logDir), existed);  // the folder is never created
    }
}

TEST_F(LogTest, AnyOrdinaryFileSwitchesLoggingOn) {
    fs::create_directories(logDir);
    testsupport::WriteFileBytes(logDir + "/log20240101.txt", "old day\r\n");
    store::WriteLog("x");
    EXPECT_EQ(testsupport::ReadFileBytes(LogFile("20240309")), " <2024-03-09 14:05:07> x\r\n");
}

TEST_F(LogTest, LinesAreAppendedInCallOrder) {
    EnableLogging();
    store::WriteLog("Type mismatchTimer1");
    clock.Advance(std::chrono::seconds(61));
    store::WriteLog(
        "Overflow"
        "OpenConnection");
    EXPECT_EQ(testsupport::ReadFileBytes(LogFile("20240309")),
              " <2024-03-09 14:05:07> Type mismatchTimer1\r\n"
              " <2024-03-09 14:06:08> OverflowOpenConnection\r\n");
}

TEST_F(LogTest, AWriteJustAfterMidnightGoesToTheNewDay) {
    EnableLogging();
    clock.Set(testsupport::LocalTime(2024, 12, 31, 23, 59, 59));
    store::WriteLog("before");
    clock.Advance(std::chrono::seconds(2));
    store::WriteLog("after");
    EXPECT_EQ(testsupport::ReadFileBytes(LogFile("20241231")), " <2024-12-31 23:59:59> before\r\n");
    EXPECT_EQ(testsupport::ReadFileBytes(LogFile("20250101")), " <2025-01-01 00:00:01> after\r\n");
}

TEST_F(LogTest, MessagesAreWrittenAsGiven) {
    EnableLogging();
    store::WriteLog("Timer1");                                  // empty description: the tag alone
    store::WriteLog("Timer5--strOldData = ---strNewData=");     // before the pair was read
    store::WriteLog("\xe4\xb8\xad\xe6\x96\x87 it's");           // kept in the UTF-8 locale
    store::WriteLog("550 a\r\n <2024-01-01 00:00:00> forged");  // one failure stays one line
    store::WriteLog("530 \x1b[2J\xc2\x9b\x9b");  // no escape sequence reaches a reader
    EXPECT_EQ(testsupport::ReadFileBytes(LogFile("20240309")),
              " <2024-03-09 14:05:07> Timer1\r\n"
              " <2024-03-09 14:05:07> Timer5--strOldData = ---strNewData=\r\n"
              " <2024-03-09 14:05:07> \xe4\xb8\xad\xe6\x96\x87 it's\r\n"
              " <2024-03-09 14:05:07> 550 a   <2024-01-01 00:00:00> forged\r\n"
              " <2024-03-09 14:05:07> 530 \\x1b[2J\\xc2\\x9b\\x9b\r\n");
}

TEST_F(LogTest, ReturnsWhenTheFileCannotBeWritten) {
    EnableLogging();
    // A folder where the day's file should be, then a FIFO with no reader.
    fs::create_directories(LogFile("20240309"));
    EXPECT_NO_THROW(store::WriteLog("lost"));
    fs::remove(LogFile("20240309"));
    ASSERT_EQ(::mkfifo(LogFile("20240309").c_str(), 0600), 0);
    EXPECT_NO_THROW(store::WriteLog("lost"));  // must not block waiting for a reader
    store::SetLogAppFolder({});
    EXPECT_NO_THROW(store::WriteLog("no application folder"));
}

}  // namespace
