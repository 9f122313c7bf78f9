// The upload cycle: one file a Timer5 tick, the named pair first, else the head of the
// queue. A failed transfer hands the session back to the connection manager.
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <charconv>
#include <chrono>

#include "desktop/WindowSystem.h"
#include "ftp/cFTP.h"
#include "service/Form1.h"
#include "service/Globals.h"
#include "service/Trap.h"
#include "store/Clock.h"
#include "store/Files.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "store/Text.h"

namespace {

constexpr int16_t kFailuresBeforeGivingUp = 3;

std::string ReadNamed(const char* key) {
    return ReadSetting(keys::kConfigApp, keys::kConfigSection, key, "");
}

void SaveNamedPair(const std::string& local, const std::string& remote) {
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal, local);
    WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedRemoteWrite, remote);
}

// True while the named-pair keys still hold LOCAL and REMOTE. The transfer yields, so the
// companion can name its next file while this one is sent; the end of this transfer must
// not empty the keys under that new request.
bool NamedPairHolds(const std::string& local, const std::string& remote) {
    return ReadNamed(keys::kNamedLocal) == local && ReadNamed(keys::kNamedRemoteRead) == remote;
}

// Empties the named pair when it still holds LOCAL and REMOTE.
void ReleaseNamedPair(const std::string& local, const std::string& remote) {
    if (NamedPairHolds(local, remote)) SaveNamedPair({}, {});
}

void SaveFlag(const char* key, const std::string& value) {
    WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}

// Paths are held as UTF-8 text (the store, the queue); the file system names files in the
// locale's character set, as the companion wrote them into the billing file.
std::string FileSystemPath(const std::string& path) { return ToLocaleText(path); }

// The file the transfer will open: the upload trims surrounding spaces, and unlike the
// original platform Linux keeps trailing spaces in names, so testing the untrimmed text
// would drop a billing line with a space before its comma unsent.
bool LocalFileExists(const std::string& path) {
    return IsRegularFile(FileSystemPath(TrimSpaces(path)));
}

// "0000": at least four digits, more when larger.
QString FormatTotal(double total) {
    const QString digits = QString::number(total < 0 ? -total : total, 'f', 0);
    return (total < 0 ? QStringLiteral("-") : QString()) + digits.rightJustified(4, u'0');
}

// Plain decimal: no grouping, no leading zeros, no decimal point for a whole number.
std::string PlainDecimal(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// "###,##0.00" with the separators of the user's locale; the C locale still groups.
QString FormatSeconds(double seconds) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::DefaultNumberOptions);
    return locale.toString(seconds, 'f', 2);
}

}  // namespace

void Form1::Timer5_Timer() {
    std::string strOldData, strNewData;
    const bool ok = RunTrapped(
        [&] { RunUploadTick(strOldData, strNewData); },
        [&] { return "Timer5--strOldData = " + strOldData + "---strNewData=" + strNewData; });
    if (!ok) {
        Timer5.stop();
        gUploading = false;
        if (!Unloaded()) mTimer5Retry.start();
    }
}

void Form1::mTimer5Retry_Timer() {
    // A tick already armed or running, or a failed transfer that handed over to the
    // connection manager, needs no second start.
    if (Unloaded() || gUploading || Timer4.isActive()) return;
    Timer5.start();
}

void Form1::RunUploadTick(std::string& strOldData, std::string& strNewData) {
    Timer5.stop();
    if (!gConnected || gUploading) return;
    gUploading = true;
    strOldData = ReadNamed(keys::kNamedLocal);
    strNewData = ReadNamed(keys::kNamedRemoteRead);
    if (!TrimSpaces(strOldData).empty()) {
        SendNamedPair(strOldData, strNewData);
    } else {
        SendQueueHead(strOldData, strNewData);
    }
}

void Form1::SendNamedPair(const std::string& strOldData, const std::string& strNewData) {
    if (!LocalFileExists(strOldData)) {
        SaveNamedPair({}, {});
        Timer5.start();
        gUploading = false;
        return;
    }
    clk::TimePoint started;
    const bool sent = TransferPair(strOldData, strNewData, started);
    // The companion's exit order may have run the shutdown inside the transfer: the
    // session, the queue and the display are gone, and the pair stays in its keys.
    if (Unloaded()) return;
    if (sent) {
        RecordSuccess(started);
        gUploading = false;
        Timer5.start();
        ReleaseNamedPair(strOldData, strNewData);
    } else {
        RecordFailedTransfer(true, strOldData, strNewData);
    }
    SaveFlag(keys::kFileName, {});
    pb->setVisible(false);
}

void Form1::SendQueueHead(std::string& strOldData, std::string& strNewData) {
    if (!QueueHead(strOldData, strNewData)) {
        Timer5.start();
        gUploading = false;
        return;
    }
    // The rows stay only for a failed pair that the keys no longer hold for its retry.
    bool keepRows = false;
    if (LocalFileExists(strOldData)) {
        // The queued pair becomes the named pair, so a failed transfer is retried from the
        // keys after the reconnect.
        SaveNamedPair(strOldData, strNewData);
        clk::TimePoint started;
        const bool sent = TransferPair(strOldData, strNewData, started);
        if (Unloaded()) return;
        if (sent) {
            RecordSuccess(started);
            Timer5.start();
            ReleaseNamedPair(strOldData, strNewData);
            gUploading = false;
        } else {
            keepRows = RecordFailedTransfer(false, strOldData, strNewData) == Retry::NotHeld;
        }
        SaveFlag(keys::kFileName, {});
        pb->setVisible(false);
    } else {
        Timer5.start();
    }
    // Every row of this path goes, including rows the import appended during the transfer.
    if (!keepRows) QueueRemove(strOldData);
    gUploading = false;
}

bool Form1::TransferPair(const std::string& strOldData, const std::string& strNewData,
                         clk::TimePoint& started) {
    Label2->setText(Str(431));
    pb->setVisible(true);
    SetProgressValue(1);
    DoEvents();
    if (Unloaded()) return false;
    started = clk::Now();
    SaveFlag(keys::kFileName, strOldData);
    return mFTP->FTPUploadFile(FileSystemPath(strOldData), strNewData);
}

void Form1::RecordSuccess(clk::TimePoint started) {
    gUploadTotal += 1;
    const clk::TimePoint now = clk::Now();
    Label3[1]->setText(Str(433) + QString::fromStdString(clk::FormatDateTime(now)) +
                       QStringLiteral(" ") + Str(434) + FormatTotal(gUploadTotal));
    SaveFlag(keys::kMemo, Label3[1]->text().toStdString());
    SaveFlag(keys::kTotal, PlainDecimal(gUploadTotal));
    const double elapsed = std::chrono::duration<double>(now - started).count();
    Label2->setText(QStringLiteral("Upload complete in ") + FormatSeconds(elapsed) +
                    QStringLiteral(" seconds."));
}

Form1::Retry Form1::RecordFailedTransfer(bool namedPair, const std::string& strOldData,
                                         const std::string& strNewData) {
    const bool held = NamedPairHolds(strOldData, strNewData);
    Retry retry = held ? Retry::FromKeys : Retry::NotHeld;
    if (++gUploadFailures >= kFailuresBeforeGivingUp) {
        // A pair the companion named meanwhile has not failed: only this one is given up.
        if (held) SaveNamedPair({}, {});
        gUploadFailures = 0;
        retry = Retry::GivenUp;
    }
    Timer5.stop();
    Timer4.start();
    gUploading = false;
    gConnected = false;
    SaveFlag(keys::kConnectionState, keys::kFalse);
    if (namedPair) Label1[0]->setText(Str(430));
    Label2->setText(QString::fromStdString(mFTP->GetLastErrorMessage()));
    Label2->setToolTip(Label2->text());
    return retry;
}
