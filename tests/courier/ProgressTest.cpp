// The progress event (the bar's values, the byte count, the yield), the flush of the held
// byte count, and the string table.
#include <QCoreApplication>
#include <QTimer>
#include <optional>
#include <string>

#include "CourierFixture.h"
#include "courier/Strings.h"
#include "store/Keys.h"
#include "store/Log.h"
#include "store/SettingsStore.h"

namespace couriertest {
namespace {

class ProgressTest : public CourierTest {
  protected:
    void SetUp() override {
        CourierTest::SetUp();
        store::SetLogAppFolder(appDir_);  // no start-up here: the log goes to the test's folder
    }

    // Sends one progress event; reports whether an event queued before it was processed.
    bool Progress(int32_t current, int32_t total) {
        bool processed = false;
        QObject scope;  // an event left unprocessed goes with it
        QTimer::singleShot(0, &scope, [&] { processed = true; });
        courier().onTransferProgress(current, total);
        return processed;
    }
};

TEST_F(ProgressTest, ProgressSetsTheBarAndReportsTheByteCount) {
    struct Row {
        int32_t current, total;
        int64_t value;  // expected position afterwards
        std::optional<std::string> written;
    };
    const Row rows[] = {
        {100, 1000, 100, "100"},
        {1000, 1000, 1000, "1000"},      // equal: the bar reaches its end
        {1500, 1000, 50, std::nullopt},  // above the total: only the range changes
        {0, 0, 0, "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.current) + "/" + std::to_string(row.total));
        int32_t before = 50, range = 2000;
        courier().onTransferProgress(before, range);
        DeleteFlag(keys::kCurrentBytes);

        EXPECT_TRUE(Progress(row.current, row.total));

        EXPECT_EQ(Shown().progressMin, 0);
        EXPECT_EQ(Shown().progressMax, row.total);
        EXPECT_EQ(Shown().progressValue, row.value);
        EXPECT_EQ(Flag(keys::kCurrentBytes), row.written);
    }
    EXPECT_TRUE(LogLines().empty());
}

// A byte count the store cannot take is logged under the handler's tag; the handler then
// returns at once, without yielding.
TEST_F(ProgressTest, StoreFailureIsLoggedAndSkipsTheYield) {
    setenv("XDG_CONFIG_HOME", BrokenConfigHome().c_str(), 1);

    EXPECT_FALSE(Progress(255, 1000));

    EXPECT_EQ(Shown().progressValue, 255);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("--mFTP_FileTransferProgress")) << lines[0];
}

// The store holds a byte count written right after another; the core commits it about
// a millisecond later, so the companion follows the transfer to its last chunk.
TEST_F(ProgressTest, HeldByteCountReachesTheCompanion) {
    store::SettingsStore companion(store::Settings().Path());
    int32_t total = 100000;
    for (int32_t current = 255; current <= 2550; current += 255) {
        courier().onTransferProgress(current, total);
    }
    EXPECT_TRUE(WaitFor([&] {
        return companion.ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes,
                                     "") == "2550";
    }));
    EXPECT_FALSE(store::Settings().HasHeldWrite());
}

// The core keeps every value, but its view redraws the bar at most once per turn of the
// event loop during a transfer: a new range, a bar just shown and the end reach it at once.
TEST(StatusReportTest, ProgressReachesTheViewAtTheScreensPace) {
    struct CountingView : courier::StatusView {
        int ranges = 0, values = 0;
        int64_t last = -1;
        void progressRangeChanged(int64_t, int64_t) override { ++ranges; }
        void progressChanged(int64_t value) override {
            ++values;
            last = value;
        }
    } view;
    courier::StatusReport report(view);
    const int64_t total = int64_t{255} * 2000;

    report.setProgressRange(0, total);
    report.setProgress(255);
    EXPECT_EQ(view.last, 255);
    for (int chunk = 2; chunk < 2000; ++chunk) {
        report.setProgressRange(0, total);
        report.setProgress(int64_t{255} * chunk);
    }
    EXPECT_EQ(view.ranges, 1);
    EXPECT_EQ(view.values, 1);  // no turn of the event loop in between
    EXPECT_EQ(report.current().progressValue, int64_t{255} * 1999);
    report.setProgress(total);
    EXPECT_EQ(view.last, total);

    QCoreApplication::processEvents();
    report.setProgress(300);
    EXPECT_EQ(view.last, 300);  // the loop turned: the next value is drawn
    report.setProgress(301);
    EXPECT_EQ(view.last, 300);

    report.showProgress(false);
    report.showProgress(true);
    report.setProgress(1);
    EXPECT_EQ(view.last, 1);
    report.setProgressRange(0, 1000);
    report.setProgress(2);
    EXPECT_EQ(view.ranges, 2);
    EXPECT_EQ(view.last, 2);
}

TEST(StringTable, EveryEntryInEveryLanguage) {
    constexpr courier::Str kEvery[] = {
        courier::Str::ServerLabel,
        courier::Str::UserLabel,
        courier::Str::FolderLabel,
        courier::Str::Connected,
        courier::Str::Connecting,
        courier::Str::SendingProgress,
        courier::Str::Reconnecting,
        courier::Str::MemoTimeLabel,
        courier::Str::MemoTotalLabel,
        courier::Str::SentIn,
        courier::Str::AutoConnectOff,
        courier::Str::QueueLine,
        courier::Str::LastErrorLine,
        courier::Str::SendingFile,
        courier::Str::UploadsPaused,
        courier::Str::VersionLine,
        courier::Str::MenuShowStatus,
        courier::Str::MenuOpenLogFolder,
        courier::Str::MenuPauseUploads,
        courier::Str::MenuResumeUploads,
        courier::Str::MenuCopyLastError,
        courier::Str::LastTransferLine,
        courier::Str::TlsVerified,
        courier::Str::TlsPinned,
        courier::Str::TlsPlain,
        courier::Str::TlsRefused,
        courier::Str::LoginRefusedWait,
        courier::Str::SettingNotUsable,
        courier::Str::CannotReachWait,
        courier::Str::PausingAfter,
        courier::Str::MenuConnectNow,
        courier::Str::MenuRetryNow,
        courier::Str::LastTransferOneToday,
    };
    for (courier::Language language :
         {courier::Language::SimplifiedChinese, courier::Language::TraditionalChinese,
          courier::Language::English}) {
        for (courier::Str id : kEvery) {
            const QString text = courier::TextOf(language, id);
            const auto where = [&] {
                return std::to_string(static_cast<int>(language)) + " " +
                       std::to_string(static_cast<int>(id));
            };
            EXPECT_FALSE(text.isEmpty()) << where();
            // Every language fills in the same values.
            for (const char* mark : {"%1", "%2", "%3", "%4"}) {
                EXPECT_EQ(text.contains(mark),
                          courier::TextOf(courier::Language::English, id).contains(mark))
                    << where() << " " << mark;
            }
        }
    }
    // Each language reads its own entries of the table.
    EXPECT_EQ(courier::TextOf(courier::Language::English, courier::Str::ServerLabel), "Server:");
    EXPECT_EQ(courier::TextOf(courier::Language::SimplifiedChinese, courier::Str::ServerLabel),
              "主机:");
    EXPECT_EQ(courier::TextOf(courier::Language::TraditionalChinese, courier::Str::ServerLabel),
              "主機:");
    // The last-transfer line goes into "MEMO", which the companion reads.
    EXPECT_EQ(courier::TextOf(courier::Language::English, courier::Str::MemoTimeLabel), "Time:");
    EXPECT_EQ(courier::TextOf(courier::Language::English, courier::Str::MemoTotalLabel), "Total:");
    EXPECT_EQ(courier::TextOf(courier::Language::SimplifiedChinese, courier::Str::MemoTimeLabel),
              "最后传送时间：");
    EXPECT_EQ(courier::TextOf(courier::Language::SimplifiedChinese, courier::Str::MemoTotalLabel),
              "传送总记录：");
    EXPECT_EQ(courier::TextOf(courier::Language::TraditionalChinese, courier::Str::MemoTimeLabel),
              "最後傳送時間：");
    // The ASCII colon of this one entry.
    EXPECT_EQ(courier::TextOf(courier::Language::TraditionalChinese, courier::Str::MemoTotalLabel),
              "傳送總記錄:");
}

}  // namespace
}  // namespace couriertest
