// The billing import: line ends, the one-comma rule, claiming the file, and
// what survives a failure part-way or a write by the companion during a pass.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SandboxFixture.h"
#include "support/Files.h"

namespace couriertest {
namespace {

namespace fs = std::filesystem;

class BillingImportTest : public SandboxTest {
  protected:
    std::string Billing() const { return appDir_ + "CallBill.txt"; }
    std::string Claimed() const { return Billing() + ".claimed"; }
    void WriteBilling(const std::string& bytes) const {
        testsupport::WriteFileBytes(Billing(), bytes);
    }
    // As the companion writes: open, append one line, close.
    void AppendBilling(const std::string& line) const {
        std::ofstream(Billing(), std::ios::binary | std::ios::app) << line;
    }
};

TEST_F(BillingImportTest, NoFileDoesNothing) {
    courier_->billing().tick();
    EXPECT_TRUE(QueueRows().empty());
    EXPECT_TRUE(LogLines().empty());
    EXPECT_FALSE(fs::exists(Claimed()));
}

TEST_F(BillingImportTest, LinesBecomeRowsByTheCommaRule) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<Pair> rows;
    };
    const std::vector<Row> table = {
        {"empty file", "", {}},
        {"CRLF lines", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"CR lines, last unended", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
        {"one comma", ",\r\n", {{"", ""}}},
        {"ends in a comma", "a,\r\n", {{"a", ""}}},
        {"two commas skipped", "a,b,c\r\n,,\r\nx,y\r\n", {{"x", "y"}}},
        {"no comma and empty lines", "abc\r\n\r\n\r\nx,y\r\n", {{"x", "y"}}},
        {"spaces kept", " a , b \r\n", {{" a ", " b "}}},
        {"LF only is one line: two commas", "a,b\nc,d\n", {}},
        {"LF only is one line: one comma", "a,b\nc\n", {{"a", "b\nc\n"}}},
        {"quotes and non-ASCII", "/录音/it's.wav,远程.wav\r\n", {{"/录音/it's.wav", "远程.wav"}}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        QueueSql("DELETE FROM FtpData");
        WriteBilling(row.bytes);
        courier_->billing().tick();
        EXPECT_EQ(QueueRows(), row.rows);
        EXPECT_FALSE(fs::exists(Billing()));
        EXPECT_FALSE(fs::exists(Claimed()));
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(BillingImportTest, HundredLinesInFileOrderInOneTick) {
    std::string bytes;
    std::vector<Pair> expected;
    for (int i = 0; i < 100; ++i) {
        expected.emplace_back("/rec/" + std::to_string(i) + ".wav", "r" + std::to_string(i));
        bytes += expected.back().first + "," + expected.back().second + "\r\n";
    }
    WriteBilling(bytes);
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), expected);
    EXPECT_FALSE(fs::exists(Billing()));
}

TEST_F(BillingImportTest, FolderNamedLikeTheBillingFileIsNotRead) {
    fs::create_directory(Billing());
    courier_->billing().tick();
    EXPECT_TRUE(fs::is_directory(Billing()));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(BillingImportTest, LinesWrittenDuringAPassAreNotLost) {
    // A long pass (one commit per row) so that the companion's writes overlap it.
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += "/rec/a" + std::to_string(i) + ",r\r\n";
    WriteBilling(bytes);
    std::atomic<bool> wrote{false};
    std::thread companion([&] {
        // Waits until the pass has committed its first rows, then writes as the
        // companion does.
        sqlite3* db = nullptr;
        sqlite3_open_v2((appDir_ + "FTPmdb.Data").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 5000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT count(*) FROM FtpData", -1, &st, nullptr);
            const bool started = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
            sqlite3_finalize(st);
            if (started) break;
        }
        sqlite3_close(db);
        for (int i = 0; i < 10; ++i) AppendBilling("/rec/late" + std::to_string(i) + ",r\r\n");
        wrote = true;
    });
    courier_->billing().tick();
    companion.join();
    ASSERT_TRUE(wrote);
    courier_->billing().tick();
    const auto rows = QueueRows();
    ASSERT_EQ(rows.size(), 3010u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[3000 + i].first, "/rec/late" + std::to_string(i));
    EXPECT_FALSE(fs::exists(Billing()));
    EXPECT_FALSE(fs::exists(Claimed()));
}

TEST_F(BillingImportTest, FailurePartWayKeepsTheFileAndReadsItAgainFromTheStart) {
    QueueSql(
        "CREATE TRIGGER refuse BEFORE INSERT ON FtpData WHEN NEW.oldData = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    WriteBilling("a,1\r\nboom,2\r\nc,3\r\n");
    courier_->billing().tick();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("TimerFile")) << lines[0];
    EXPECT_NE(lines[0].find("disk is full"), std::string::npos) << lines[0];
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"a", "1"}}));
    EXPECT_TRUE(fs::exists(Claimed()));

    // The companion goes on writing; its new file waits behind the claimed one.
    AppendBilling("d,4\r\n");
    QueueSql("DROP TRIGGER refuse");
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(),
              (std::vector<Pair>{{"a", "1"}, {"a", "1"}, {"boom", "2"}, {"c", "3"}, {"d", "4"}}));
    EXPECT_FALSE(fs::exists(Billing()));
    EXPECT_FALSE(fs::exists(Claimed()));
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(BillingImportTest, ClaimedFileLeftByAnInterruptedPassComesFirst) {
    testsupport::WriteFileBytes(Claimed(), "old,1\r\n");
    WriteBilling("new,2\r\n");
    courier_->billing().tick();
    EXPECT_EQ(QueueRows(), (std::vector<Pair>{{"old", "1"}, {"new", "2"}}));
    EXPECT_FALSE(fs::exists(Billing()));
    EXPECT_FALSE(fs::exists(Claimed()));
}

}  // namespace
}  // namespace couriertest
