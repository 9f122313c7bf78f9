// Listings through ftp::Client and the listing classes, over MLSD and over both LIST forms.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "FtpTestSupport.h"
#include "support/TestClock.h"

namespace ftptest {
namespace {

// A date (days since 1899-12-30, local time) for the local time T.
double LocalDate(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<double>(t + tm.tm_gmtoff) / 86400.0 + 25569.0;
}

class ListingTest : public FtpClientTest,
                    public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ListingTest, EntriesSizesFoldersAndTimes) {
    auto args = GetParam();
    args.insert(args.end(), {"--fake-size", "big.iso=3221225472"});
    StartServer(args);
    const std::string root = server->root();
    WriteFileBytes(root + "/name with spaces.txt", "12345");
    WriteFileBytes(root + "/big.iso", "x");
    std::filesystem::create_directory(root + "/folder");
    // A fixed time, older than six months, so LIST shows its year: 2024-03-01 10:20 UTC.
    const time_t stamp = 1709288400;
    utimbuf times{stamp, stamp};
    utime((root + "/name with spaces.txt").c_str(), &times);

    ftp::Client ftp;
    Connect(ftp);
    auto list = ftp.GetDirectoryListing("");
    ASSERT_TRUE(list) << ftp.GetLastErrorMessage();
    EXPECT_EQ(list, ftp.Directory());
    ASSERT_EQ(list->Count(), 3);

    const ftp::DirItem& spaced = list->Item("NAME WITH SPACES.TXT");
    EXPECT_EQ(spaced.Filename, "name with spaces.txt");
    EXPECT_EQ(spaced.FileSize, 5);
    EXPECT_TRUE(spaced.Normal);
    EXPECT_FALSE(spaced.Directory);
    const bool mlsd = args.size() == 2;  // no option but the fake size: MLSD
    if (mlsd) {
        // MLSD gives UTC to the second, shown in local time.
        EXPECT_NEAR(spaced.LastWriteTime, LocalDate(stamp), 1.0 / 86400 / 2);
    } else {
        // LIST gives the server's clock (UTC here) as it printed it, to the minute or day.
        const double printed = static_cast<double>(stamp) / 86400.0 + 25569.0;
        EXPECT_NEAR(spaced.LastWriteTime, std::floor(printed), 1.0) << spaced.LastWriteTime;
    }

    const ftp::DirItem& folder = list->Item("folder");
    EXPECT_TRUE(folder.Directory);
    EXPECT_FALSE(folder.Normal || folder.ReadOnly || folder.Hidden || folder.System ||
                 folder.Archive || folder.Temporary || folder.Compressed || folder.Offline);
    EXPECT_EQ(list->Item("big.iso").FileSize, -1073741824);  // low 32 bits of 3 GiB
    EXPECT_EQ(ftp.GetFTPFileSize("big.iso"), int64_t{3} << 30);

    // Iteration walks the positions in order.
    int32_t position = 1;
    for (const ftp::DirItem& item : *list) EXPECT_EQ(&item, &list->Item(position++));

    auto txt = ftp.GetDirectoryListing("*.txt");
    ASSERT_TRUE(txt);
    ASSERT_EQ(txt->Count(), 1);
    EXPECT_EQ(txt->Item(1).Filename, "name with spaces.txt");
    EXPECT_EQ(list->Count(), 3);  // a later listing does not touch a list already held
    EXPECT_TRUE(ftp.GetLastErrorMessage().empty());
}

TEST_P(ListingTest, NothingMatchingGivesNoListAndNoMessage) {
    StartServer(GetParam());
    WriteFileBytes(server->root() + "/a.txt", "1");
    ftp::Client ftp;
    Connect(ftp);
    EXPECT_FALSE(ftp.SetFTPDirectory("missing"));
    const std::string old = ftp.GetLastErrorMessage();
    EXPECT_EQ(ftp.GetDirectoryListing("*.none"), nullptr);
    EXPECT_EQ(ftp.GetLastErrorMessage(), old);
    EXPECT_EQ(ftp.Directory()->Count(), 0);
    // A folder that does not exist is a failure, not an empty listing.
    EXPECT_EQ(ftp.GetDirectoryListing("missing/*"), nullptr);
    EXPECT_EQ(ftp.GetLastErrorMessage(), "Server 127.0.0.1:" + std::to_string(Port()) +
                                             " refused listing missing/*: 550 No such file or "
                                             "directory.");
}

TEST_P(ListingTest, NamesEqualButForCaseStopTheListing) {
    StartServer(GetParam());
    for (const char* n : {"Same.txt", "same.txt", "other1", "other2"}) {
        WriteFileBytes(server->root() + "/" + n, "1");
    }
    ftp::Client ftp;
    Connect(ftp);
    EXPECT_EQ(ftp.GetDirectoryListing(""), nullptr);
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with("GetDirectoryListing")) << log[0];
    EXPECT_NE(log[0].find("Duplicate key"), std::string::npos);
    // The entries before the second of the two stay: exactly one of them is held.
    auto held = ftp.Directory();
    EXPECT_GE(held->Count(), 1);
    EXPECT_LT(held->Count(), 4);
    int sames = 0;
    for (const auto& item : *held)
        sames += item.Filename == "Same.txt" || item.Filename == "same.txt";
    EXPECT_EQ(sames, 1);
    EXPECT_TRUE(ftp.GetLastErrorMessage().empty());
}

// A server that offers MLSD in FEAT and then refuses it: a 50x (not understood, not
// implemented) makes the session list with LIST from then on; any other refusal is the
// listing's own answer.
class ListingFallbackTest : public FtpClientTest {};

TEST_F(ListingFallbackTest, MlsdRefusedWith50xTurnsToListForTheSession) {
    struct Row {
        int code;
        bool fallsBack;
    };
    for (const Row row : {Row{500, true}, Row{502, true}, Row{550, false}}) {
        SCOPED_TRACE(row.code);
        StartServer({"--refuse-mlsd", std::to_string(row.code)});
        WriteFileBytes(server->root() + "/a.txt", "123");
        ftp::Client ftp;
        Connect(ftp);
        for (int round = 0; round < 2; ++round) {
            const auto list = ftp.GetDirectoryListing("*");
            if (row.fallsBack) {
                ASSERT_NE(list, nullptr) << ftp.GetLastErrorMessage();
                EXPECT_EQ(list->Count(), 1);
                EXPECT_EQ(list->Item("a.txt").FileSize, 3);
            } else {
                EXPECT_EQ(list, nullptr);
                EXPECT_NE(ftp.GetLastErrorMessage().find(
                              " refused listing *: " + std::to_string(row.code) + " "),
                          std::string::npos)
                    << ftp.GetLastErrorMessage();
            }
        }
        int mlsd = 0, list = 0;
        for (const std::string& c : server->commands()) {
            mlsd += c.rfind("MLSD", 0) == 0;
            list += c.rfind("LIST", 0) == 0;
        }
        // Once refused with 50x, MLSD is not asked again.
        EXPECT_EQ(mlsd, row.fallsBack ? 1 : 2);
        EXPECT_EQ(list, row.fallsBack ? 2 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ListingTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--no-mlsd"},
                      std::vector<std::string>{"--no-mlsd", "--list-style", "dos"}),
    [](const auto& info) {
        return info.index == 0   ? std::string("Mlsd")
               : info.index == 1 ? std::string("UnixList")
                                 : std::string("DosList");
    });

// A Unix listing line without a year takes it from the program's clock (clk::Now()), not
// from the system's: read when that clock stands three years on, a file two days old is
// dated three years on.
class ListingClockTest : public FtpClientTest {};

TEST_F(ListingClockTest, UnixLinesWithoutAYearTakeItFromTheProgramsClock) {
    StartServer({"--no-mlsd"});
    const std::string path = server->root() + "/recent.txt";
    WriteFileBytes(path, "1");
    // Recent, so the server prints no year; never a 29 February, which the year three
    // years on has not.
    time_t stamp = std::time(nullptr) - 2 * 86400;
    std::tm utc{};
    gmtime_r(&stamp, &utc);
    if (utc.tm_mon == 1 && utc.tm_mday == 29) stamp -= 86400;
    utimbuf times{stamp, stamp};
    ASSERT_EQ(utime(path.c_str(), &times), 0);

    // One or two days past the same date three years on, whichever years are leap years.
    const testsupport::TestClock clock(std::chrono::system_clock::from_time_t(stamp) +
                                       std::chrono::days(3 * 365 + 2));
    ftp::Client ftp;
    Connect(ftp);
    auto list = ftp.GetDirectoryListing("recent.txt");
    ASSERT_TRUE(list) << ftp.GetLastErrorMessage();
    ASSERT_EQ(list->Count(), 1);
    // The server's clock is UTC; the date as it printed it, three years (1095 or 1096
    // days) on, to the minute.
    const double printed = static_cast<double>(stamp) / 86400.0 + 25569.0;
    EXPECT_NEAR(list->Item(1).LastWriteTime, printed + 1095.5, 0.51) << list->Item(1).LastWriteTime;
}

TEST(DirList, KeysPositionsAttributesAndDuplicates) {
    ftp::DirList list;
    list.Add(0x10, 1.0, 2.0, 3.0, 0, "Folder");
    list.Add(0x21, 4.0, 5.0, 6.0, 42, "file.txt");
    ASSERT_EQ(list.Count(), 2);
    const ftp::DirItem& f = list.Item("FOLDER");
    EXPECT_TRUE(f.Directory);
    EXPECT_FALSE(f.ReadOnly || f.Archive || f.Normal);
    const ftp::DirItem& g = list.Item(2);
    EXPECT_TRUE(g.ReadOnly && g.Archive);
    EXPECT_FALSE(g.Directory || g.Normal || g.Hidden);
    EXPECT_EQ(g.CreationTime, 4.0);
    EXPECT_EQ(g.LastAccessTime, 5.0);
    EXPECT_EQ(g.LastWriteTime, 6.0);
    EXPECT_EQ(g.FileSize, 42);
    EXPECT_EQ(&list.Item(1), &list.Item("folder"));
    EXPECT_THROW(list.Item(0), std::out_of_range);
    EXPECT_THROW(list.Item(3), std::out_of_range);
    EXPECT_THROW(list.Item("nope"), std::out_of_range);
    EXPECT_THROW(list.Add(0x80, 0, 0, 0, 1, "FILE.TXT"), std::runtime_error);
    EXPECT_EQ(list.Count(), 2);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    list.Add(0x80, 0, 0, 0, 1, "folder");  // the key is free again
    EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace ftptest
