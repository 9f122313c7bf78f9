// The upload queue on a real FTPmdb.Data in a private folder.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/Files.h"
#include "support/Sql.h"
#include "support/TempDir.h"

namespace {

std::string ConnectionStringFor(const std::string& folder) {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + folder +
           "FTPmdb.Data;Persist Security Info=False";
}

class QueueDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = dir.path() + "/";
        file = folder + "FTPmdb.Data";
        gConnectionString = ConnectionStringFor(folder);
    }
    void TearDown() override { CloseDatabase(); }
    void CreateAndOpen() {
        CreateQueueDatabase(file);
        OpenDatabase();
    }
    std::vector<std::pair<std::string, std::string>> Rows() {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const QueueRow& r : QueueRows()) rows.emplace_back(r.oldData, r.nowData);
        return rows;
    }
    testsupport::TempDir dir;
    std::string folder, file;
};

std::string OpenFailure() {
    try {
        OpenDatabase();
    } catch (const StoreError& e) {
        return e.what();
    }
    return "opened";
}

TEST(DataSourceOf, FindsTheDataSource) {
    struct Row {
        const char* connection;
        const char* expected;
    };
    const Row rows[] = {
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/app/FTPmdb.Data;Persist Security "
         "Info=False",
         "/app/FTPmdb.Data"},
        {"data source=/x/FTPmdb.Data", "/x/FTPmdb.Data"},
        {"Provider=P;DATA SOURCE=/a b/\xe4\xb8\xad/FTPmdb.Data;", "/a b/\xe4\xb8\xad/FTPmdb.Data"},
        {"Provider=Old Data Source=/no;Data Source=/yes", "/yes"},
        {"Provider=P", ""},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(DataSourceOf(r.connection), r.expected) << r.connection;
}

TEST_F(QueueDbTest, HeadIsTheOldestRowAndEmptyQueueHasNone) {
    CreateAndOpen();
    std::string oldData = "untouched", nowData = "untouched";
    EXPECT_FALSE(QueueHead(oldData, nowData));
    QueueAppend("/rec/1.wav", "1.wav");
    QueueAppend("/rec/2.wav", "2.wav");
    QueueAppend("/rec/3.wav", "3.wav");
    ASSERT_TRUE(QueueHead(oldData, nowData));
    EXPECT_EQ(oldData, "/rec/1.wav");
    EXPECT_EQ(nowData, "1.wav");
    QueueRemove("/rec/1.wav");
    QueueAppend("/rec/1.wav", "again.wav");  // re-queued: now the newest
    ASSERT_TRUE(QueueHead(oldData, nowData));
    EXPECT_EQ(oldData, "/rec/2.wav");
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(Rows(),
              (std::vector<P>{
                  {"/rec/2.wav", "2.wav"}, {"/rec/3.wav", "3.wav"}, {"/rec/1.wav", "again.wav"}}));
}

TEST_F(QueueDbTest, RemovalTakesEveryRowOfThePathAndNoOther) {
    CreateAndOpen();
    QueueAppend("/rec/a.wav", "x.wav");
    QueueAppend("/rec/b.wav", "b.wav");
    QueueAppend("/rec/a.wav", "y.wav");
    QueueAppend("/REC/A.WAV", "upper.wav");  // paths compare exactly
    QueueAppend("/rec/a.wav ", "space.wav");
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES (NULL, 'null.wav')");
    QueueRemove("/rec/a.wav");
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(Rows(), (std::vector<P>{{"/rec/b.wav", "b.wav"},
                                      {"/REC/A.WAV", "upper.wav"},
                                      {"/rec/a.wav ", "space.wav"},
                                      {"", "null.wav"}}));
    QueueRemove("");  // a Null reads as "", and goes with it
    EXPECT_EQ(Rows(), (std::vector<P>{{"/rec/b.wav", "b.wav"},
                                      {"/REC/A.WAV", "upper.wav"},
                                      {"/rec/a.wav ", "space.wav"}}));
}

TEST_F(QueueDbTest, NullReadsAsEmptyText) {
    CreateAndOpen();
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES (NULL, NULL)");
    std::string oldData = "x", nowData = "y";
    ASSERT_TRUE(QueueHead(oldData, nowData));
    EXPECT_EQ(oldData, "");
    EXPECT_EQ(nowData, "");
}

TEST_F(QueueDbTest, ValuesRoundTripUnchangedAndEmptyIsNotNull) {
    CreateAndOpen();
    const std::pair<std::string, std::string> rows[] = {
        {"/rec/it's \"here\".wav", "o'clock.wav"},
        {"/\xe9\x8c\x84\xe9\x9f\xb3/\xe4\xb8\xad\xe6\x96\x87.wav", "\xe4\xb8\xad.wav"},
        {"'); DELETE FROM FtpData; --", "x"},
        {"", ""},
        {" padded ", "  "},
    };
    for (const auto& [o, n] : rows) QueueAppend(o, n);
    for (const auto& [o, n] : rows) {
        std::string oldData, nowData;
        ASSERT_TRUE(QueueHead(oldData, nowData));
        EXPECT_EQ(oldData, o);
        EXPECT_EQ(nowData, n);
        QueueRemove(o);
    }
    EXPECT_TRUE(Rows().empty());
    QueueAppend("", "");
    // Stored as empty text: no Null in either column.
    CloseDatabase();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT typeof(oldData), typeof(nowData) FROM FtpData", -1, &stmt,
                       nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "text");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "text");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(QueueDbTest, RowsSurviveClosingAndReopening) {
    CreateAndOpen();
    QueueAppend("/rec/1.wav", "1.wav");
    QueueSync();
    CloseDatabase();
    EXPECT_FALSE(IsDatabaseOpen());
    CreateQueueDatabase(file);  // already there: nothing changes
    OpenDatabase();
    EXPECT_TRUE(IsDatabaseOpen());
    std::string oldData, nowData;
    ASSERT_TRUE(QueueHead(oldData, nowData));
    EXPECT_EQ(oldData, "/rec/1.wav");
}

TEST_F(QueueDbTest, CloseWithoutOpenIsHarmless) {
    EXPECT_NO_THROW(CloseDatabase());
    EXPECT_NO_THROW(CloseDatabase());
    gConnectionString = ConnectionStringFor(dir / "missing/");
    EXPECT_THROW(OpenDatabase(), StoreError);
    EXPECT_NO_THROW(CloseDatabase());
}

TEST_F(QueueDbTest, OpenFailuresAreClearAndCreateNothing) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    };
    const Row rows[] = {
        {"missing file", [] {}, "queue database not found: " + file},
        {"not a database", [this] { testsupport::WriteFileBytes(file, std::string(2048, 'x')); },
         "queue database " + file + ": file is not a database"},
        {"no table",
         [this] {
             std::filesystem::remove(file);
             testsupport::ExecSql(file, "CREATE TABLE Other (a TEXT)");
         },
         "queue database " + file + " has no table FtpData"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.prepare();
        const bool existed = std::filesystem::exists(file);
        const std::string before = testsupport::ReadFileBytes(file);
        EXPECT_EQ(OpenFailure(), r.expected);
        EXPECT_FALSE(IsDatabaseOpen());
        EXPECT_EQ(std::filesystem::exists(file), existed);
        EXPECT_EQ(testsupport::ReadFileBytes(file), before);
    }
    gConnectionString = "Provider=Microsoft.Jet.OLEDB.4.0";
    EXPECT_NE(OpenFailure().find("no data source"), std::string::npos);
}

TEST_F(QueueDbTest, StatementsOnAClosedQueueFail) {
    std::string oldData, nowData;
    EXPECT_THROW(QueueHead(oldData, nowData), StoreError);
    EXPECT_THROW(QueueAppend("a", "b"), StoreError);
    EXPECT_THROW(QueueRemove("a"), StoreError);
    EXPECT_THROW(QueueSync(), StoreError);
}

TEST_F(QueueDbTest, AppendsFromAnotherConnectionAreSeen) {
    CreateAndOpen();
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES ('/o.wav', 'o.wav')");
    std::string oldData, nowData;
    ASSERT_TRUE(QueueHead(oldData, nowData));
    EXPECT_EQ(oldData, "/o.wav");
}

}  // namespace
