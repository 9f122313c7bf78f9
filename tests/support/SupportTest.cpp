// The shared helpers themselves, where a fault would hide the faults of other tests: a
// changed environment that outlives its scope, a test store that leaks into the user's
// own, a temporary folder left behind, an application folder that does not log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/Log.h"
#include "store/SettingsStore.h"
#include "support/AppFolder.h"
#include "support/ConfigHome.h"
#include "support/Files.h"
#include "support/RunProcess.h"
#include "support/ScopedEnv.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "FTPCOURIER_SUPPORT_TEST";

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnv, GivesBackWhatWasThereBefore) {
    struct Row {
        const char* before;  // nullptr: unset
        const char* inside;
        const char* changedTo;
    };
    const Row rows[] = {
        {"old", "new", nullptr}, {"old", nullptr, "x"}, {nullptr, "new", "x"},
        {nullptr, nullptr, "x"}, {"", "new", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.before ? row.before : "-") + " " +
                     (row.inside ? row.inside : "-"));
        if (row.before) {
            ::setenv(kName, row.before, 1);
        } else {
            ::unsetenv(kName);
        }
        {
            const testsupport::ScopedEnv env(kName, row.inside);
            EXPECT_EQ(Env(kName),
                      row.inside ? std::optional<std::string>(row.inside) : std::nullopt);
            env.Set(row.changedTo);
            EXPECT_EQ(Env(kName),
                      row.changedTo ? std::optional<std::string>(row.changedTo) : std::nullopt);
        }
        EXPECT_EQ(Env(kName), row.before ? std::optional<std::string>(row.before) : std::nullopt);
    }
    ::unsetenv(kName);
}

// Inside the scope the store is the test's own; after it nothing can reach the user's
// real store, not even the process-wide store's commit at exit.
TEST(ConfigHome, KeepsTheStorePrivateAndNeverFallsBackToTheUsersOwn) {
    testsupport::TempDir dir;
    const testsupport::ScopedEnv home("HOME", dir.path().c_str());
    std::string file;
    {
        const testsupport::ConfigHome config(dir / "config");
        file = config.storeFile();
        store::SettingsStore store;
        EXPECT_EQ(store.Path(), file);
        store.WriteSetting("a", "b", "c", "inside");
    }
    EXPECT_EQ(testsupport::PeekSetting(file, "a", "b", "c"), "inside");
    store::SettingsStore store;
    EXPECT_THROW(store.WriteSetting("a", "b", "c", "after"), store::StoreError);
    EXPECT_FALSE(fs::exists(dir / ".config"));
}

TEST(TempDir, IsFreshPerObjectAndRemovedWithItsContents) {
    std::string first, second;
    {
        const testsupport::TempDir a("support"), b("support");
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(fs::path(first).filename().string().rfind("support-", 0), 0u) << first;
        fs::create_directories(a / "deep/er");
        testsupport::WriteFileBytes(a / "deep/er/file", "x");
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST(TempDir, KeptOrUnderAGivenFolder) {
    const testsupport::TempDir base("support");
    std::string kept;
    {
        testsupport::TempDir dir("inner", base.path());
        EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path(base.path()));
        dir.Keep();
        kept = dir.path();
    }
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST(RunProcess, CapturesOutputFeedsInputAndBoundsTheWait) {
    const testsupport::TempDir dir("support");
    // More than a pipe holds, both ways at once: a runner that wrote all of the input
    // before reading any output would hang here.
    const std::string big(1 << 20, 'x');
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string input, cwd;
        int exitCode;
        std::string out, err;
    };
    const Row rows[] = {
        {"status and both streams",
         {"-c", "printf out; printf err >&2; exit 3"},
         "",
         "",
         3,
         "out",
         "err"},
        {"input through", {"-c", "cat"}, big, "", 0, big, ""},
        {"input not read", {"-c", "exit 0"}, big, "", 0, "", ""},
        {"folder", {"-c", "pwd"}, "", dir.path(), 0, dir.path() + "\n", ""},
        {"killed", {"-c", "kill -9 $$"}, "", "", -1, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = testsupport::RunProcess("/bin/sh", row.args, row.input,
                                               std::chrono::seconds(30), row.cwd);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out.size(), row.out.size());
        EXPECT_TRUE(r.out == row.out);
        EXPECT_EQ(r.err, row.err);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        testsupport::RunProcess("/bin/sleep", {"30"}, {}, std::chrono::milliseconds(200)).exitCode,
        -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_THROW(testsupport::RunProcess(dir / "missing", {}), std::runtime_error);
}

TEST(Files, ReadWhatWasWrittenByteForByteAndLinesWithoutTheirEnds) {
    testsupport::TempDir dir;
    const std::string bytes("a\r\nb\n\0c\r\n\r\nlast", 15);
    testsupport::WriteFileBytes(dir / "f", bytes);
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "f"), bytes);
    EXPECT_EQ(testsupport::ReadLines(dir / "f"),
              (std::vector<std::string>{"a", "b", std::string("\0c", 2), "", "last"}));
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "missing"), "");
    EXPECT_TRUE(testsupport::ReadLines(dir / "missing").empty());
    EXPECT_THROW(testsupport::WriteFileBytes(dir / "no/such/folder", "x"), std::runtime_error);
}

// What the window and service fixtures rely on: the queue is a real database, the log
// folder logs, and the log of the injected day is the one read back.
TEST(AppFolder, IsWhatStartUpExpects) {
    std::string temp;
    {
        const testsupport::AppFolder folder("support");
        temp = folder.tempDir();
        EXPECT_EQ(folder.appDir(), temp + "/app/");
        EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), temp + "/config");
        EXPECT_TRUE(testsupport::ExecSql(folder.queueFile(), "SELECT * FROM FtpData").empty());
        const testsupport::TestClock clock(testsupport::LocalTime(2024, 2, 29, 23, 59, 59));
        store::SetLogAppFolder(folder.appDir());
        store::WriteLog("first");
        EXPECT_EQ(folder.LogLines(clock.Now()),
                  std::vector<std::string>{" <2024-02-29 23:59:59> first"});
        EXPECT_TRUE(folder.LogLines(clock.Now() + std::chrono::seconds(1)).empty());
        store::SetLogAppFolder({});
    }
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
