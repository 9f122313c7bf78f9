// The connection manager: one connect attempt per Timer4 tick, eleven attempts, then the
// Timer2 countdown of 300 seconds and the program's own exit.
#include <QLabel>
#include <chrono>
#include <cstdint>
#include <limits>

#include "desktop/Sockets.h"
#include "ftp/cFTP.h"
#include "service/Form1.h"
#include "service/Globals.h"
#include "service/Trap.h"
#include "store/Clock.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"

namespace {

constexpr int16_t kAttemptLimit = 11;
constexpr int32_t kCountdownSeconds = 300;
// Exit status after the countdown: a temporary failure, so the session's service manager
// starts the program again (what the countdown text promises the operator).
constexpr int kExitRestart = 75;

clk::TimePoint WholeSecond(clk::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Whole seconds from FROM to TO, negative when the clock was set back, clamped to 32 bits.
int32_t SecondsBetween(clk::TimePoint from, clk::TimePoint to) {
    const auto n = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(n < lo ? lo : (n > hi ? hi : n));
}

void ReportConnectionState(const char* state) {
    WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kConnectionState, state);
}

}  // namespace

void Form1::Timer4_Timer() {
    RunTrapped(
        [&] {
            mServerAddress = GetHostAddress(gServerName);
            if (mFTP->OpenConnection(mServerAddress, mUser, mPassword)) {
                const std::string dir =
                    ReadSetting(keys::kConfigApp, keys::kConfigSection, keys::kRemoteDir, "");
                // A folder the server refuses leaves the session where the login put it;
                // the upload cycle runs all the same.
                mFTP->SetFTPDirectory(dir.empty() ? std::string("/") : dir);
                Label1[0]->setText(QStringLiteral("FTP Server") + Str(427));
                ReportConnectionState(keys::kTrue);
                gConnected = true;
                Timer4.stop();
                mRetryCount = 1;
                Timer5.start();
                Label2->setText(QString());
                Label2->setToolTip(QString());
                return;
            }
            Label2->setText(QString::fromStdString(mFTP->GetLastErrorMessage()));
            Label2->setToolTip(Label2->text());
            gConnected = false;
            ReportConnectionState(keys::kFalse);
            if (mRetryCount < kAttemptLimit) {
                Label1[0]->setText(Str(432) + QString::number(mRetryCount) +
                                   QStringLiteral(")..."));
                ++mRetryCount;
                return;
            }
            Timer4.stop();
            mRetryCount = 1;
            Label1[0]->setText(QStringLiteral("FTP Server") + Str(428));
            mGaveUpAt = WholeSecond(clk::Now());
            Timer2.start();
        },
        [] { return "Timer4"; });
}

void Form1::Timer2_Timer() {
    RunTrapped(
        [&] {
            const int32_t n = SecondsBetween(mGaveUpAt, WholeSecond(clk::Now()));
            if (n >= kCountdownSeconds) {
                Timer2.stop();
                UnloadWindow(kExitRestart);
                return;
            }
            // 64-bit so that a clock set back by decades cannot overflow the text.
            Label1[0]->setText(Str(435) + QString::number(int64_t{kCountdownSeconds} - n) +
                               QStringLiteral(" S"));
        },
        [] { return "Timer2"; });
}
