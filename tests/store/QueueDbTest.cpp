// The upload queue on a real FTPmdb.Data in a private folder.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/Files.h"
#include "support/Sql.h"
#include "support/TempDir.h"

namespace {

using Pair = std::pair<std::string, std::string>;

class QueueDbTest : public ::testing::Test {
  protected:
    // Creates the file and opens the queue on it.
    store::QueueDb& CreateAndOpen() {
        store::QueueDb::create(file);
        return queue.emplace(file);
    }
    std::vector<Pair> Rows() {
        std::vector<Pair> rows;
        for (const store::QueueRow& r : queue->rows()) rows.emplace_back(r.localPath, r.remoteName);
        return rows;
    }
    testsupport::TempDir dir;
    const std::string file = dir / "FTPmdb.Data";
    std::optional<store::QueueDb> queue;
};

std::string OpenFailure(const std::string& file) {
    try {
        store::QueueDb queue(file);
    } catch (const store::StoreError& e) {
        return e.what();
    }
    return "opened";
}

TEST_F(QueueDbTest, HeadIsTheOldestRowAndEmptyQueueHasNone) {
    store::QueueDb& q = CreateAndOpen();
    store::QueueRow head{"untouched", "untouched"};
    EXPECT_FALSE(q.head(head));
    q.append({"/rec/1.wav", "1.wav"});
    q.append({"/rec/2.wav", "2.wav"});
    q.append({"/rec/3.wav", "3.wav"});
    ASSERT_TRUE(q.head(head));
    EXPECT_EQ(head.localPath, "/rec/1.wav");
    EXPECT_EQ(head.remoteName, "1.wav");
    q.removePair({"/rec/1.wav", "1.wav"});
    q.append({"/rec/1.wav", "again.wav"});  // re-queued: now the newest
    ASSERT_TRUE(q.head(head));
    EXPECT_EQ(head.localPath, "/rec/2.wav");
    EXPECT_EQ(Rows(),
              (std::vector<Pair>{
                  {"/rec/2.wav", "2.wav"}, {"/rec/3.wav", "3.wav"}, {"/rec/1.wav", "again.wav"}}));
}

// One local path may go out under several names: a removal takes the rows of one pair.
TEST_F(QueueDbTest, RemovalTakesRowsEqualInBothColumnsAndNoOther) {
    store::QueueDb& q = CreateAndOpen();
    q.append({"/rec/a.wav", "x.wav"});
    q.append({"/rec/b.wav", "b.wav"});
    q.append({"/rec/a.wav", "y.wav"});
    q.append({"/rec/a.wav", "x.wav"});  // the same pair again: goes with it
    q.append({"/REC/A.WAV", "x.wav"});  // paths compare exactly
    q.append({"/rec/a.wav ", "x.wav"});
    q.append({"/rec/a.wav", "X.WAV"});  // and names too
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES (NULL, 'null.wav')");
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES ('/n.wav', NULL)");
    q.removePair({"/rec/a.wav", "x.wav"});
    EXPECT_EQ(Rows(), (std::vector<Pair>{{"/rec/b.wav", "b.wav"},
                                         {"/rec/a.wav", "y.wav"},
                                         {"/REC/A.WAV", "x.wav"},
                                         {"/rec/a.wav ", "x.wav"},
                                         {"/rec/a.wav", "X.WAV"},
                                         {"", "null.wav"},
                                         {"/n.wav", ""}}));
    q.removePair({"", "null.wav"});  // a Null reads as "", and goes with it
    q.removePair({"/n.wav", ""});
    EXPECT_EQ(Rows(), (std::vector<Pair>{{"/rec/b.wav", "b.wav"},
                                         {"/rec/a.wav", "y.wav"},
                                         {"/REC/A.WAV", "x.wav"},
                                         {"/rec/a.wav ", "x.wav"},
                                         {"/rec/a.wav", "X.WAV"}}));
}

// A pair put back comes before every other row, and later appends still go to the end.
TEST_F(QueueDbTest, PutBackBecomesTheHead) {
    store::QueueDb& q = CreateAndOpen();
    q.putBack({"/rec/only.wav", "only.wav"});  // into an empty queue
    q.append({"/rec/1.wav", "1.wav"});
    q.putBack({"/rec/back.wav", "back.wav"});
    q.append({"/rec/2.wav", "2.wav"});
    store::QueueRow head;
    ASSERT_TRUE(q.head(head));
    EXPECT_EQ(head, (store::QueueRow{"/rec/back.wav", "back.wav"}));
    EXPECT_EQ(Rows(), (std::vector<Pair>{{"/rec/back.wav", "back.wav"},
                                         {"/rec/only.wav", "only.wav"},
                                         {"/rec/1.wav", "1.wav"},
                                         {"/rec/2.wav", "2.wav"}}));
}

// FtpFailed comes into being with the first given-up pair, in exactly the agreed shape;
// FtpData is never altered; a retry moves rows back to the end of the queue in order.
TEST_F(QueueDbTest, FailedPairsAreKeptAndRetried) {
    store::QueueDb& q = CreateAndOpen();
    const std::string schemaBefore =
        testsupport::ExecSql(file, "SELECT sql FROM sqlite_master WHERE name = 'FtpData'")[0][0]
            .value_or("");
    EXPECT_TRUE(q.failedPairs().empty());
    EXPECT_EQ(q.retryFailed(nullptr), 0);
    EXPECT_TRUE(testsupport::ExecSql(file,
                                     "SELECT name FROM sqlite_master WHERE name = "
                                     "'FtpFailed'")
                    .empty());
    q.append({"/rec/q.wav", "q.wav"});
    q.addFailed({{"/rec/a.wav", "a.wav"}, 3, "550 Permission denied.", "2026-01-02 03:04:05"});
    q.addFailed({{"/rec/b.wav", "b.wav"}, 20, "Timeout", "2026-01-02 03:04:06"});
    q.addFailed({{"/rec/a.wav", "a2.wav"}, 0, "Remote name is empty", "2026-01-02 03:04:07"});
    EXPECT_EQ(testsupport::ExecSql(file,
                                   "SELECT sql FROM sqlite_master WHERE name = "
                                   "'FtpFailed'")[0][0]
                  .value_or(""),
              "CREATE TABLE FtpFailed (oldData TEXT, nowData TEXT, attempts INTEGER, "
              "lastError TEXT, failedAt TEXT)");
    const auto failed = q.failedPairs();
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0].pair, (store::QueueRow{"/rec/a.wav", "a.wav"}));
    EXPECT_EQ(failed[0].attempts, 3);
    EXPECT_EQ(failed[0].lastError, "550 Permission denied.");
    EXPECT_EQ(failed[0].failedAt, "2026-01-02 03:04:05");
    EXPECT_EQ(testsupport::ExecSql(file, "SELECT typeof(attempts) FROM FtpFailed LIMIT 1")[0][0],
              "integer");

    const std::string onePath = "/rec/a.wav";
    EXPECT_EQ(q.retryFailed(&onePath), 2);
    EXPECT_EQ(Rows(),
              (std::vector<Pair>{
                  {"/rec/q.wav", "q.wav"}, {"/rec/a.wav", "a.wav"}, {"/rec/a.wav", "a2.wav"}}));
    ASSERT_EQ(q.failedPairs().size(), 1u);
    EXPECT_EQ(q.retryFailed(nullptr), 1);
    EXPECT_TRUE(q.failedPairs().empty());
    EXPECT_EQ(Rows().back(), Pair("/rec/b.wav", "b.wav"));
    EXPECT_EQ(testsupport::ExecSql(file,
                                   "SELECT sql FROM sqlite_master WHERE name = "
                                   "'FtpData'")[0][0]
                  .value_or(""),
              schemaBefore);
}

TEST_F(QueueDbTest, NullReadsAsEmptyText) {
    store::QueueDb& q = CreateAndOpen();
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES (NULL, NULL)");
    store::QueueRow head{"x", "y"};
    ASSERT_TRUE(q.head(head));
    EXPECT_EQ(head.localPath, "");
    EXPECT_EQ(head.remoteName, "");
}

TEST_F(QueueDbTest, ValuesRoundTripUnchangedAndEmptyIsNotNull) {
    store::QueueDb& q = CreateAndOpen();
    const Pair rows[] = {
        {"/rec/it's \"here\".wav", "o'clock.wav"},
        {"/\xe9\x8c\x84\xe9\x9f\xb3/\xe4\xb8\xad\xe6\x96\x87.wav", "\xe4\xb8\xad.wav"},
        {"'); DELETE FROM FtpData; --", "x"},
        {"", ""},
        {" padded ", "  "},
    };
    for (const auto& [localPath, remoteName] : rows) q.append({localPath, remoteName});
    for (const auto& [localPath, remoteName] : rows) {
        store::QueueRow head;
        ASSERT_TRUE(q.head(head));
        EXPECT_EQ(head.localPath, localPath);
        EXPECT_EQ(head.remoteName, remoteName);
        q.removePair({localPath, remoteName});
    }
    EXPECT_TRUE(Rows().empty());
    q.append({"", ""});
    // Stored as empty text: no Null in either column.
    queue.reset();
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
    CreateAndOpen().append({"/rec/1.wav", "1.wav"});
    queue->sync();
    queue.reset();
    store::QueueDb::create(file);  // already there: nothing changes
    store::QueueDb reopened(file);
    EXPECT_EQ(reopened.file(), file);
    store::QueueRow head;
    ASSERT_TRUE(reopened.head(head));
    EXPECT_EQ(head.localPath, "/rec/1.wav");
}

TEST_F(QueueDbTest, TwoQueuesOnTwoFilesStayApart) {
    const std::string other = dir / "other.Data";
    store::QueueDb& q = CreateAndOpen();
    store::QueueDb::create(other);
    store::QueueDb second(other);
    q.append({"/rec/1.wav", "1.wav"});
    second.append({"/rec/2.wav", "2.wav"});
    EXPECT_EQ(Rows(), (std::vector<Pair>{{"/rec/1.wav", "1.wav"}}));
    ASSERT_EQ(second.rows().size(), 1u);
    EXPECT_EQ(second.rows()[0].localPath, "/rec/2.wav");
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
        EXPECT_EQ(OpenFailure(file), r.expected);
        EXPECT_EQ(std::filesystem::exists(file), existed);
        EXPECT_EQ(testsupport::ReadFileBytes(file), before);
    }
    EXPECT_EQ(OpenFailure(dir / "missing/FTPmdb.Data"),
              "queue database not found: " + (dir / "missing/FTPmdb.Data"));
}

TEST_F(QueueDbTest, AppendsFromAnotherConnectionAreSeen) {
    store::QueueDb& q = CreateAndOpen();
    testsupport::ExecSql(file, "INSERT INTO FtpData (oldData, nowData) VALUES ('/o.wav', 'o.wav')");
    store::QueueRow head;
    ASSERT_TRUE(q.head(head));
    EXPECT_EQ(head.localPath, "/o.wav");
}

// The billing import's progress: recorded with its rows in one transaction, read back,
// forgotten; FtpData keeps its own schema.
TEST_F(QueueDbTest, ImportProgressIsCommittedWithItsRowsOrNotAtAll) {
    store::QueueDb& q = CreateAndOpen();
    const std::string schema =
        testsupport::ExecSql(file, "SELECT sql FROM sqlite_master WHERE name = 'FtpData'")[0][0]
            .value_or("");
    store::QueueDb::ImportProgress progress;
    EXPECT_FALSE(q.importProgress(progress));  // no table yet: nothing recorded, none made
    EXPECT_TRUE(
        testsupport::ExecSql(file, "SELECT 1 FROM sqlite_master WHERE name = 'BillingProgress'")
            .empty());

    q.appendWithProgress({{"/rec/1.wav", "1.wav"}, {"/rec/2.wav", "2.wav"}}, {8, 1234, 40});
    ASSERT_TRUE(q.importProgress(progress));
    EXPECT_EQ(progress.device, 8);
    EXPECT_EQ(progress.inode, 1234);
    EXPECT_EQ(progress.queuedBytes, 40);

    // A row that fails takes the whole batch and the offset with it.
    testsupport::ExecSql(file,
                         "CREATE TRIGGER refuse BEFORE INSERT ON FtpData WHEN NEW.oldData = 'boom' "
                         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    EXPECT_THROW(q.appendWithProgress({{"/rec/3.wav", "3.wav"}, {"boom", "b"}}, {8, 1234, 80}),
                 store::StoreError);
    ASSERT_TRUE(q.importProgress(progress));
    EXPECT_EQ(progress.queuedBytes, 40);
    EXPECT_EQ(Rows(), (std::vector<Pair>{{"/rec/1.wav", "1.wav"}, {"/rec/2.wav", "2.wav"}}));

    // Only the offset moves; then a new file replaces the record.
    q.appendWithProgress({}, {8, 1234, 42});
    q.appendWithProgress({{"/rec/4.wav", "4.wav"}}, {8, 99, 20});
    ASSERT_TRUE(q.importProgress(progress));
    EXPECT_EQ(progress.inode, 99);
    EXPECT_EQ(progress.queuedBytes, 20);
    EXPECT_EQ(testsupport::ExecSql(file, "SELECT count(*) FROM BillingProgress")[0][0], "1");

    q.clearImportProgress();
    EXPECT_FALSE(q.importProgress(progress));
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_EQ(
        testsupport::ExecSql(file, "SELECT sql FROM sqlite_master WHERE name = 'FtpData'")[0][0],
        schema);
}

}  // namespace

// An arrival is booked in one step: the pair's rows and its transfer record go and it
// becomes the last file sent, or, when any part fails, nothing changes and the pair stays
// queued with its record for the next run to resume.
TEST_F(QueueDbTest, ArrivalIsBookedWholeOrNotAtAll) {
    store::QueueDb& q = CreateAndOpen();
    q.createJournals();
    const store::QueueRow sent{"/rec/a.wav", " a.wav "}, other{"/rec/b.wav", "b.wav"};
    for (const store::QueueRow& row : {sent, other, sent}) q.append(row);
    q.recordTransfer({sent, 300, 7});
    q.recordTransfer({other, 400, 8});
    const auto records = [&] {
        std::vector<std::string> names;
        for (const auto& r : q.transferRecords()) names.push_back(r.pair.remoteName);
        return names;
    };

    // The last file sent cannot be written: nothing of the step is kept.
    testsupport::ExecSql(file,
                         "CREATE TRIGGER refuse BEFORE INSERT ON LastSent "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(q.recordDelivered(sent, "2026-12-21 10:00:00"), store::StoreError);
    EXPECT_EQ(Rows(),
              (std::vector<Pair>{
                  {"/rec/a.wav", " a.wav "}, {"/rec/b.wav", "b.wav"}, {"/rec/a.wav", " a.wav "}}));
    EXPECT_EQ(records(), (std::vector<std::string>{" a.wav ", "b.wav"}));
    store::QueueDb::SentRecord last;
    EXPECT_FALSE(q.lastSent(last));

    testsupport::ExecSql(file, "DROP TRIGGER refuse");
    q.recordDelivered(sent, "2026-12-21 10:00:00");
    EXPECT_EQ(Rows(), (std::vector<Pair>{{"/rec/b.wav", "b.wav"}}));
    EXPECT_EQ(records(), (std::vector<std::string>{"b.wav"}));
    ASSERT_TRUE(q.lastSent(last));
    EXPECT_EQ(last.remoteName, "a.wav");
    EXPECT_EQ(last.sameDay, 1);
    q.recordDelivered(other, "2026-12-21 10:00:01");
    ASSERT_TRUE(q.lastSent(last));
    EXPECT_EQ(last.remoteName, "b.wav");
    EXPECT_EQ(last.sameDay, 2);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(records().empty());
}

// The queue's front: the first rows in order, however long the backlog behind them.
TEST_F(QueueDbTest, FrontRowsAreTheFirstInOrder) {
    store::QueueDb& q = CreateAndOpen();
    EXPECT_TRUE(q.rows(3).empty());
    for (int i = 0; i < 10; ++i) q.append({"/rec/" + std::to_string(i), std::to_string(i)});
    const std::vector<store::QueueRow> front = q.rows(3);
    ASSERT_EQ(front.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(front[static_cast<size_t>(i)].remoteName, std::to_string(i));
    EXPECT_EQ(q.rows(100).size(), 10u);
}
