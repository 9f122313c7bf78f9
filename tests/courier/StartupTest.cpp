// Start-up: the language choice, the restored totals, automatic connecting and what
// start-up leaves running.
#include <QCoreApplication>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "CourierFixture.h"
#include "FtpServer.h"
#include "SandboxFixture.h"
#include "ftp/Client.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/Text.h"

namespace couriertest {
namespace {

// What every complete start-up leaves, whatever the configuration.
void ExpectRunning(courier::Courier& courier, const std::string& appDir) {
    EXPECT_EQ(store::LogAppFolder(), appDir);
    EXPECT_EQ(courier.appFolder(), appDir);
    ASSERT_NE(courier.queue(), nullptr);
    EXPECT_EQ(courier.queue()->file(), appDir + "FTPmdb.Data");
    EXPECT_TRUE(courier.flagPoll().polls().active);
    EXPECT_TRUE(courier.billing().imports().active);
    EXPECT_FALSE(courier.upload().nextTick().active);
    EXPECT_TRUE(courier.status().minimizeRequested);
    EXPECT_TRUE(courier.status().trayIconShown);
    ASSERT_NE(courier.session(), nullptr);
    EXPECT_EQ(courier.session()->FtpClient()->ConnectFlags(), 0x08000000u);  // passive
    EXPECT_EQ(courier.session()->FtpClient()->TransferType(),
              2u);  // binary: recordings stay intact
    EXPECT_EQ(courier.flagPoll().polls().intervalMs, 1000);
    EXPECT_EQ(courier.connection().attemptTicks().intervalMs, 1000);
    EXPECT_EQ(courier.billing().imports().intervalMs, 5000);
}

// ---- Language: RECini.ini crossed with the process locale. ----

struct LanguageFile {
    const char* name;
    std::optional<std::string> value;           // nullopt: no file at all
    std::optional<courier::Language> language;  // nullopt: the locale decides
};

const LanguageFile kLanguageFiles[] = {
    {"English", "English", courier::Language::English},
    {"LowerCaseEnglish", "english", std::nullopt},
    {"Traditional", "Chinese(Traditional)", courier::Language::TraditionalChinese},
    {"Simplified", "Chinese(Simplified)", courier::Language::SimplifiedChinese},
    {"HundredCharacters", "English" + std::string(93, 'x'), std::nullopt},
    {"NoFile", std::nullopt, std::nullopt},
};

struct SystemLocale {
    const char* name;
    const char* lcAll;
    courier::Language language;
};

const SystemLocale kLocales[] = {
    {"zh_CN", "zh_CN.UTF-8", courier::Language::SimplifiedChinese},
    {"zh_TW", "zh_TW.UTF-8", courier::Language::TraditionalChinese},
    {"zh_SG", "zh_SG.UTF-8", courier::Language::English},
    {"en_US", "en_US.UTF-8", courier::Language::English},
};

class LanguageTest : public CourierTest,
                     public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LanguageTest, TipAndConnectingDisplayInTheChosenLanguage) {
    const LanguageFile& file = kLanguageFiles[std::get<0>(GetParam())];
    const SystemLocale& locale = kLocales[std::get<1>(GetParam())];
    setenv("LC_ALL", locale.lcAll, 1);
    if (file.value) WriteLanguageFile(*file.value);
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kUser, "courier");

    courier().start();

    const courier::Language expected = file.language.value_or(locale.language);
    const LanguageWords& words = WordsOf(expected);
    EXPECT_EQ(courier().state().language, expected);
    EXPECT_EQ(Shown().language, expected);
    // The tray icon's tip is the state line and the queue line.
    EXPECT_TRUE(Shown().trayIconShown);
    EXPECT_EQ(Shown().stateLine.toStdString(), words.connecting);
    EXPECT_EQ(Shown().trayTip(), Shown().stateLine + "\n" + Shown().queueLine);
    EXPECT_EQ(Shown().queueLine, courier::TextOf(expected, courier::Str::QueueLine).arg(0).arg(0));
    EXPECT_EQ(Shown().serverLine.toStdString(), std::string(words.server) + " 127.0.0.1:21   " +
                                                    words.user + " courier   " + words.folder +
                                                    " /");
    EXPECT_EQ(Shown().versionLine, courier::TextOf(expected, courier::Str::VersionLine).arg("3.6"));
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(FileByLocale, LanguageTest,
                         ::testing::Combine(::testing::Range(0, int(std::size(kLanguageFiles))),
                                            ::testing::Range(0, int(std::size(kLocales)))),
                         [](const auto& info) {
                             return std::string(kLanguageFiles[std::get<0>(info.param)].name) +
                                    "_" + kLocales[std::get<1>(info.param)].name;
                         });

// ---- Configuration: automatic connecting and the restored totals. ----

struct StartupRow {
    const char* name;
    std::optional<std::string> autoFlag;  // nullopt: key missing
    std::string server;
    std::string memo;
    std::optional<std::string> total;
    bool connecting;
    int64_t uploadTotal;
};

// Test names show the row by its name.
void PrintTo(const StartupRow& row, std::ostream* os) { *os << row.name; }

class StartupTest : public CourierTest, public ::testing::WithParamInterface<StartupRow> {};

TEST_P(StartupTest, RestoresTotalsAndConnectsOnlyOnCapitalY) {
    const StartupRow& row = GetParam();
    setenv("LC_ALL", "en_US.UTF-8", 1);
    if (row.autoFlag) SetConfig(keys::kAutoConnect, *row.autoFlag);
    SetConfig(keys::kServer, row.server);
    SetConfig(keys::kUser, "courier");
    SetConfig(keys::kPassword, "pw-Secret42");
    SetFlag(keys::kMemo, row.memo);
    if (row.total) SetFlag(keys::kTotal, *row.total);
    SetFlag(keys::kRunning, "False");  // left behind by the last stop

    courier().start();

    ExpectRunning(courier(), appDir_);
    EXPECT_EQ(Flag(keys::kRunning), "True");
    EXPECT_EQ(Flag(keys::kDate), store::FormatGeneralDate(Now()));
    // "MEMO" stays for the companion; the window's line comes from the queue (none here).
    EXPECT_EQ(Flag(keys::kMemo), row.memo);
    EXPECT_TRUE(Shown().lastTransferLine.isEmpty());
    EXPECT_EQ(courier().upload().uploadTotal(), row.uploadTotal);
    EXPECT_EQ(courier().state().autoConnect, row.autoFlag.value_or("N"));
    EXPECT_EQ(courier().connection().reconnecting(), row.connecting);
    EXPECT_TRUE(Shown().panelShown);
    EXPECT_EQ(courier().connection().connected(), row.connecting);
    if (row.connecting) {
        EXPECT_EQ(courier().connection().nextAttempt(), 1);
        EXPECT_EQ(courier().state().serverName, row.server);
        EXPECT_EQ(courier().state().user, "courier");
        EXPECT_EQ(courier().state().password, "pw-Secret42");
        EXPECT_EQ(Shown().stateLine.toStdString(), "Connecting to the FTP server...");
        EXPECT_EQ(Shown().link, courier::LinkState::Connecting);
        EXPECT_EQ(Shown().serverLine.toStdString(),
                  "Server: " + row.server + ":21   User: courier   Folder: /");
        EXPECT_EQ(Shown().statusLine.toStdString(), "");
        EXPECT_FALSE(Shown().progressShown);
    } else {
        // A clear state, and the server a start with it on would use.
        EXPECT_EQ(Shown().stateLine.toStdString(), "Automatic connecting is off");
        EXPECT_EQ(Shown().link, courier::LinkState::Off);
        EXPECT_EQ(Shown().serverLine.toStdString(),
                  "Server: " + row.server + ":21   User: courier   Folder: /");
        // Configuration is read into the run only for connecting.
        EXPECT_EQ(courier().state().serverName, "");
        EXPECT_EQ(courier().state().user, "");
        EXPECT_EQ(courier().state().password, "");
    }
    EXPECT_TRUE(LogLines().empty());
}

// The first attempt runs as soon as the event loop is free after start-up; a failed one
// leaves the next a whole interval later. The parameter: the server is up.
class FirstAttemptTest : public CourierTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstAttemptTest, RunsAtOnceAndTheNextAfterTheInterval) {
    const bool serverUp = GetParam();
    ftptest::FtpServer server;
    ClosedPort closed;
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kUser, server.user());
    SetConfig(keys::kPassword, server.password());
    SetConfig(keys::kPort, std::to_string(serverUp ? server.port() : closed.port()));
    SetFlag(keys::kConnectionState, "False");
    courier().start();
    ASSERT_EQ(courier().connection().nextAttempt(), 1);

    QCoreApplication::processEvents();

    EXPECT_EQ(Flag(keys::kConnectionState), serverUp ? "True" : "False");
    EXPECT_EQ(courier().connection().connected(), serverUp);
    EXPECT_EQ(courier().connection().reconnecting(), !serverUp);
    if (!serverUp) {
        EXPECT_EQ(courier().connection().nextAttempt(), 2);
        EXPECT_EQ(courier().connection().nextAttemptAt(), Now() + std::chrono::seconds(3));
    }
}

INSTANTIATE_TEST_SUITE_P(Server, FirstAttemptTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Up" : "PortClosed"; });

// A "Pots" that cannot work at start-up: the server line shows it as configured, the first
// attempt names it, and the attempts go on, so that the value corrected meanwhile connects.
TEST_F(CourierTest, PortThatCannotWorkAtStartIsNamedAndTheAttemptsGoOn) {
    ftptest::FtpServer server;
    SetConfig(keys::kAutoConnect, "Y");
    SetConfig(keys::kServer, "127.0.0.1");
    SetConfig(keys::kUser, server.user());
    SetConfig(keys::kPassword, server.password());
    SetConfig(keys::kPort, "abc");
    courier().start();
    EXPECT_EQ(Shown().serverLine.toStdString(),
              "Server: 127.0.0.1:abc   User: " + server.user() + "   Folder: /");

    QCoreApplication::processEvents();

    const std::string problem = "setting \"Pots\" (\"abc\") is not a port number from 1 to 65535";
    EXPECT_EQ(Shown().statusLine.toStdString(), problem);
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log.back().ends_with("> " + problem + "OpenConnection")) << log.back();
    EXPECT_TRUE(courier().connection().attemptTicks().active);
    ASSERT_EQ(courier().connection().nextAttempt(), 2);
    EXPECT_TRUE(server.commands().empty());

    SetConfig(keys::kPort, std::to_string(server.port()));
    Advance(std::chrono::seconds(3));
    courier().connection().attempt();
    EXPECT_TRUE(courier().connection().connected());
    EXPECT_EQ(Flag(keys::kConnectionState), "True");
}

const std::string kMemo = "Time:2026-12-01 10:00:00 Total:0025";

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupTest,
    ::testing::Values(StartupRow{"AutoY", "Y", "127.0.0.1", kMemo, "25", true, 25},
                      StartupRow{"AutoLowerY", "y", "127.0.0.1", kMemo, "25", false, 25},
                      StartupRow{"AutoMissing", std::nullopt, "127.0.0.1", kMemo, "25", false, 25},
                      StartupRow{"EmptyServer", "Y", "", kMemo, "25", true, 25},
                      StartupRow{"MemoEmpty", "N", "", "", "25", false, 0},
                      StartupRow{"MemoSpaces", "N", "", "   ", "25", false, 0},
                      StartupRow{"TotalLeadingNumber", "N", "", kMemo, "12abc", false, 12},
                      StartupRow{"TotalNotANumber", "N", "", kMemo, "abc", false, 0},
                      StartupRow{"TotalMissing", "N", "", kMemo, std::nullopt, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace couriertest
