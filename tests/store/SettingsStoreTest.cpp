// The settings store on a real SQLite file in a private folder: names, defaults, creation,
// modes, round trips and failures of the file itself.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "store/Keys.h"
#include "store/SettingsStore.h"
#include "support/ConfigHome.h"
#include "support/Files.h"
#include "support/ScopedEnv.h"
#include "support/Sql.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace {

class SettingsStoreTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    testsupport::ConfigHome home{dir / "config"};
    const std::string config = home.folder(), file = home.storeFile();
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(SettingsStoreTest, DefaultPathFollowsTheEnvironment) {
    EXPECT_EQ(store::SettingsStore::DefaultPath(), file);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    const testsupport::ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(store::SettingsStore::DefaultPath(), dir / ".config/ftpcourier/settings.db");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(store::SettingsStore::DefaultPath(), dir / ".config/ftpcourier/settings.db");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
    EXPECT_EQ(store::SettingsStore::DefaultPath(), dir / ".config/ftpcourier/settings.db");
}

TEST_F(SettingsStoreTest, KeyNamesMatchWithoutRegardToCase) {
    store::SettingsStore store;
    store.WriteSetting(keys::kConfigApp, keys::kConfigSection, "NowDataRom", "remote.wav");
    struct Row {
        const char *app, *section, *key;
    };
    const Row rows[] = {
        {"Velto FTP Client", "Settings", "nowDataRom"},
        {"velto ftp client", "SETTINGS", "NOWDATAROM"},
        {"VELTO FTP CLIENT", "settings", "NowDataRom"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(store.ReadSetting(r.app, r.section, r.key, "missing"), "remote.wav") << r.key;
    }
    // A rewrite in another case replaces the value instead of adding a key.
    store.WriteSetting(keys::kConfigApp, keys::kConfigSection, "nowdatarom", "second.wav");
    EXPECT_EQ(store.List().size(), 1u);
    EXPECT_EQ(store.ReadSetting(keys::kConfigApp, keys::kConfigSection, "NowDataRom", ""),
              "second.wav");
}

TEST_F(SettingsStoreTest, ValuesCompareExactly) {
    store::SettingsStore store;
    store.WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kUploadRequest, "true");
    EXPECT_EQ(store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, "timer5", ""), "true");
    EXPECT_NE(store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, "timer5", ""), keys::kTrue);
}

TEST_F(SettingsStoreTest, MissingStoreGivesDefaultsAndCreatesNothing) {
    store::SettingsStore store;
    EXPECT_EQ(store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, "False"),
              "False");
    EXPECT_EQ(store.ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, 21), "21");
    EXPECT_EQ(store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kTotal, 0), "0");
    EXPECT_TRUE(store.List().empty());
    store.DeleteSetting("a", "b", "c");
    store.Flush();
    EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(SettingsStoreTest, MissingApplicationSectionOrKeyGivesTheDefault) {
    store::SettingsStore store;
    store.WriteSetting("App", "Section", "Key", "value");
    struct Row {
        const char *app, *section, *key;
    };
    const Row rows[] = {{"Other", "Section", "Key"},
                        {"App", "Other", "Key"},
                        {"App", "Section", "Other"},
                        {"App ", "Section", "Key"},
                        {"", "", ""}};
    for (const Row& r : rows) {
        EXPECT_EQ(store.ReadSetting(r.app, r.section, r.key, "dflt"), "dflt")
            << r.app << "/" << r.section << "/" << r.key;
        EXPECT_EQ(store.ReadSetting(r.app, r.section, r.key, 21), "21");
    }
}

TEST_F(SettingsStoreTest, AnExistingEmptyValueIsNotTheDefault) {
    store::SettingsStore store;
    store.WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, "");
    EXPECT_EQ(store.ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kPort, 21), "");
}

TEST_F(SettingsStoreTest, FirstWriteCreatesPrivateFolderAndFile) {
    ::umask(022);
    store::SettingsStore store;
    store.WriteSetting("a", "b", "c", "d");
    EXPECT_EQ(ModeOf(config), 0700u);
    EXPECT_EQ(ModeOf(config + "/ftpcourier"), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(testsupport::PeekSetting(file, "a", "b", "c"), "d");
}

TEST_F(SettingsStoreTest, UsesTheFixedSchemaInWalMode) {
    store::SettingsStore store;
    store.WriteSetting("a", "b", "c", "d");
    // Another program writing with the documented schema reaches the same rows.
    testsupport::ExecSql(file,
                         "INSERT INTO settings (application, section, key, value)"
                         " VALUES ('A', 'B', 'X', 'from outside')");
    EXPECT_EQ(store.ReadSetting("a", "b", "x", ""), "from outside");
    EXPECT_THROW(testsupport::ExecSql(file,
                                      "INSERT INTO settings (application, section, key, value)"
                                      " VALUES ('A', 'B', 'C', 'duplicate')"),
                 std::runtime_error);
    // Bytes 18 and 19 of the header are 2 in a database in WAL mode.
    const std::string header = testsupport::ReadFileBytes(file).substr(0, 20);
    ASSERT_EQ(header.size(), 20u);
    EXPECT_EQ(header[18], 2);
    EXPECT_EQ(header[19], 2);
}

TEST_F(SettingsStoreTest, ValuesAndNamesRoundTripUnchanged) {
    store::SettingsStore store;
    const std::string big(200000, 'v');
    const std::string longKey(5000, 'k');
    struct Row {
        std::string key, value;
    };
    const Row rows[] = {
        {"quotes", "it's \"quoted\" ''"},
        {"newlines", "line1\nline2\r\nline3\n"},
        {"cjk", "\xe4\xb8\xad\xe6\x96\x87\xe8\xb7\xaf\xe5\xbe\x84"},
        {"sql", "'); DROP TABLE settings; --"},
        {"spaces", "   "},
        {"empty", ""},
        {"big", big},
        {longKey, "long key"},
        {"key with 'quote' and \xe4\xb8\xad", "v"},
        {"nul", std::string("a\0b", 3)},
    };
    for (const Row& r : rows) store.WriteSetting("App", "Sec", r.key, r.value);
    for (const Row& r : rows) {
        EXPECT_EQ(store.ReadSetting("App", "Sec", r.key, "dflt"), r.value) << r.key.substr(0, 20);
    }
    // And a second process (connection) sees them too.
    for (const Row& r : rows)
        EXPECT_EQ(testsupport::PeekSetting(file, "App", "Sec", r.key), r.value);
}

TEST_F(SettingsStoreTest, DeleteRemovesAKeyAndToleratesAMissingOne) {
    store::SettingsStore store;
    store.WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, keys::kTrue);
    store.DeleteSetting(keys::kFlagsApp, keys::kFlagsSection, "ftp_ok");
    EXPECT_EQ(store.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, "False"),
              "False");
    EXPECT_NO_THROW(store.DeleteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning));
    EXPECT_NO_THROW(store.DeleteSetting("no", "such", "key"));
}

TEST_F(SettingsStoreTest, ListFiltersAndOrdersByName) {
    store::SettingsStore store;
    store.WriteSetting("b", "s", "k2", "1");
    store.WriteSetting("a", "t", "k", "2");
    store.WriteSetting("a", "s", "K1", "3");
    store.WriteSetting("a", "s", "k0", "4");
    auto keysOf = [](const std::vector<store::SettingsEntry>& entries) {
        std::string out;
        for (const auto& e : entries) out += e.application + "/" + e.section + "/" + e.key + " ";
        return out;
    };
    EXPECT_EQ(keysOf(store.List()), "a/s/k0 a/s/K1 a/t/k b/s/k2 ");
    EXPECT_EQ(keysOf(store.List("A")), "a/s/k0 a/s/K1 a/t/k ");
    EXPECT_EQ(keysOf(store.List("a", "S")), "a/s/k0 a/s/K1 ");
    EXPECT_EQ(keysOf(store.List("c")), "");
}

TEST_F(SettingsStoreTest, FollowsAChangedConfigFolder) {
    store::SettingsStore store;
    store.WriteSetting("a", "b", "c", "first");
    const std::string other = dir / "other";
    ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    EXPECT_EQ(store.Path(), other + "/ftpcourier/settings.db");
    EXPECT_EQ(store.ReadSetting("a", "b", "c", "none"), "none");
    store.WriteSetting("a", "b", "c", "second");
    EXPECT_EQ(testsupport::PeekSetting(file, "a", "b", "c"), "first");
    EXPECT_EQ(testsupport::PeekSetting(other + "/ftpcourier/settings.db", "a", "b", "c"), "second");
}

TEST_F(SettingsStoreTest, AStoreDeletedWhileOpenIsCreatedAgain) {
    store::SettingsStore store;
    store.WriteSetting("a", "b", "c", "old");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    EXPECT_EQ(store.ReadSetting("a", "b", "c", "gone"), "gone");
    store.WriteSetting("a", "b", "c", "new");
    store.Flush();  // the rewrite may be held: "c" was committed less than 1 ms ago
    EXPECT_EQ(testsupport::PeekSetting(file, "a", "b", "c"), "new");
    EXPECT_EQ(ModeOf(file), 0600u);
}

// The change stamp moves with every change another connection commits, and only then.
TEST_F(SettingsStoreTest, ChangeStampMovesWithTheOthersCommits) {
    store::SettingsStore watcher, companion;  // two connections to the same file
    // Frozen: a rewrite of the key written last is held.
    const testsupport::TestSteadyClock frozen([] { return clk::SteadyPoint{}; });
    const char *app = keys::kFlagsApp, *section = keys::kFlagsSection;
    const uint64_t missing = watcher.ChangeStamp();
    EXPECT_EQ(watcher.ChangeStamp(), missing);
    companion.WriteSetting(app, section, "Timer5", "True");  // creates the store
    uint64_t before = watcher.ChangeStamp();
    EXPECT_NE(before, missing);

    struct Step {
        const char* name;
        std::function<void()> change;
        bool moves;
    };
    const Step steps[] = {
        {"Nothing", [] {}, false},
        {"CompanionWrites",
         [&] {
             companion.WriteSetting(app, section, "Timer5", "False");
             companion.Flush();  // a rewrite right after the first write is held
         },
         true},
        {"CompanionDeletes", [&] { companion.DeleteSetting(app, section, "Timer5"); }, true},
        // The watcher's own operations are not the others' changes.
        {"OwnRead", [&] { watcher.ReadSetting(app, section, "FTP_OK", ""); }, false},
        {"OwnWrite", [&] { watcher.WriteSetting(app, section, "FTP_OK", "True"); }, false},
        {"OwnHeldRewrite", [&] { watcher.WriteSetting(app, section, "FTP_OK", "False"); }, false},
        {"OwnFlush", [&] { watcher.Flush(); }, false},
        {"OwnDelete", [&] { watcher.DeleteSetting(app, section, "FTP_OK"); }, false},
        {"CompanionReads", [&] { companion.ReadSetting(app, section, "FTP_OK", ""); }, false},
        {"CompanionWritesAgain", [&] { companion.WriteSetting(app, section, "FTP_OK", "True"); },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const uint64_t after = watcher.ChangeStamp();
        EXPECT_EQ(after != before, step.moves);
        before = after;
    }
}

TEST_F(SettingsStoreTest, ProcessWideStoreUsesTheDefaultPath) {
    store::WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, keys::kTrue);
    store::Settings().Flush();
    EXPECT_EQ(store::Settings().Path(), file);
    EXPECT_EQ(store::ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, "False"),
              "True");
    EXPECT_EQ(testsupport::PeekSetting(file, keys::kFlagsApp, keys::kFlagsSection, keys::kRunning),
              "True");
}

TEST_F(SettingsStoreTest, AFileThatIsNotADatabaseFailsNamingItAndStaysUntouched) {
    std::filesystem::create_directories(config + "/ftpcourier");
    const std::string garbage(4096, 'G');
    testsupport::WriteFileBytes(file, garbage);
    store::SettingsStore store;
    for (int op = 0; op < 4; ++op) {
        try {
            if (op == 0) store.ReadSetting("a", "b", "c", "");
            if (op == 1) store.WriteSetting("a", "b", "c", "d");
            if (op == 2) store.DeleteSetting("a", "b", "c");
            if (op == 3) store.List();
            ADD_FAILURE() << "operation " << op << " did not fail";
        } catch (const store::StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(testsupport::ReadFileBytes(file), garbage);
}

TEST_F(SettingsStoreTest, AStoreLockedLongerThanTheBusyTimeoutFails) {
    store::SettingsStore store;
    store.WriteSetting("a", "b", "c", "before");
    // Another process holding the write lock for longer than the 5 s timeout.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    try {
        store.WriteSetting("a", "b", "other key", "after");
        ADD_FAILURE() << "the write did not fail";
    } catch (const store::StoreError& e) {
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    // Readers are not blocked by a writer, and nothing was lost.
    EXPECT_EQ(store.ReadSetting("a", "b", "c", ""), "before");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store.WriteSetting("a", "b", "other key", "after");
    EXPECT_EQ(testsupport::PeekSetting(file, "a", "b", "other key"), "after");
}

}  // namespace
