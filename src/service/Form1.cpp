// The main window: construction and layout, the string table, the progress display and
// the two window events (the close request, the hide on minimize).
#include "service/Form1.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QWindowStateChangeEvent>
#include <cmath>
#include <limits>
#include <string>

#include "desktop/Tray.h"
#include "desktop/WindowSystem.h"
#include "ftp/cFTP.h"
#include "service/Globals.h"
#include "service/Trap.h"
#include "store/Keys.h"
#include "store/SettingsStore.h"

namespace {

// Positions are designed in twips; at 96 dots per inch 15 twips make one pixel.
constexpr int Px(int twips) { return twips / 15; }

QRect TwipRect(int left, int top, int width, int height) {
    return QRect(Px(left), Px(top), Px(width), Px(height));
}

QFont ArialFont(double points) {
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPointSizeF(points);
    return font;
}

// The panel's font: SimSun where installed, else a CJK font that Debian ships, so
// Chinese texts show as Chinese.
QFont SimSunFont() {
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSizeF(9);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const QRect& rect, bool blue) {
    auto* label = new QLabel(parent);
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (blue) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
        label->setPalette(palette);
    }
    return label;
}

// Long enough that a lasting fault logs two lines a minute, not one a second.
constexpr int kTimer5RetryMs = 30000;

// The bar holds int ranges; the values it is given are single precision.
int ToBarUnits(float value) {
    if (!std::isfinite(value)) return 0;
    constexpr float kMax = 2147483520.0f;  // the largest float below 2^31
    if (value >= kMax) return std::numeric_limits<int>::max();
    if (value <= -kMax) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

Form1::Form1(QWidget* parent) : QWidget(parent) {
    // Program-wide values start afresh with every window (tests create several).
    gLanguageBase = 0;
    gServerName.clear();
    gConnected = false;
    gUploading = false;
    gUploadFailures = 0;
    gUploadTotal = 0;

    setWindowTitle(QStringLiteral("FTP Server"));
    setWindowIcon(AppIcon());
    setFont(ArialFont(9));
    setFixedSize(Px(6030), Px(3690));

    Picture2 = new QFrame(this);
    Picture2->setGeometry(TwipRect(120, 240, 5775, 2175));
    Picture2->setFrameShape(QFrame::StyledPanel);
    Picture2->setFont(SimSunFont());
    // Shown by start-up once automatic connecting is on; without it the panel would claim
    // a connection that is never attempted.
    Picture2->setVisible(false);

    Label1[0] = MakeLabel(Picture2, TwipRect(120, 120, 5535, 375), true);
    Label1[0]->setFont(ArialFont(14.25));
    Label1[0]->setText(QStringLiteral("Connection FTP server,Please wait..."));
    Label1[1] = MakeLabel(Picture2, TwipRect(120, 600, 5535, 375), true);
    Label2 = MakeLabel(Picture2, TwipRect(120, 960, 5535, 615), false);
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2->setText(QStringLiteral("状态："));
    pb = new QProgressBar(Picture2);
    pb->setGeometry(TwipRect(120, 1680, 5535, 255));
    pb->setTextVisible(false);
    SetProgressRange(pbMin, pbMax);
    SetProgressValue(pbValue);

    Shape1 = new QFrame(this);
    Shape1->setGeometry(TwipRect(120, 2520, 5775, 495));
    Shape1->setFrameShape(QFrame::Box);
    Label3[1] = MakeLabel(this, TwipRect(120, 2640, 5775, 375), true);
    Label4 = MakeLabel(this, TwipRect(720, 3240, 4575, 375), false);
    Label4->setText(QStringLiteral("FTP Ver:3.6"));

    const std::pair<QTimer*, int> timers[] = {
        {&Timer1, 1000}, {&Timer2, 1000}, {&Timer4, 3000}, {&Timer5, 1000}, {&TimerFile, 5000}};
    for (auto [timer, interval] : timers) timer->setInterval(interval);
    connect(&Timer1, &QTimer::timeout, this, &Form1::Timer1_Timer);
    connect(&Timer2, &QTimer::timeout, this, &Form1::Timer2_Timer);
    connect(&Timer4, &QTimer::timeout, this, &Form1::Timer4_Timer);
    connect(&Timer5, &QTimer::timeout, this, &Form1::Timer5_Timer);
    connect(&TimerFile, &QTimer::timeout, this, &Form1::TimerFile_Timer);
    mTimer5Retry.setSingleShot(true);
    mTimer5Retry.setInterval(kTimer5RetryMs);
    connect(&mTimer5Retry, &QTimer::timeout, this, &Form1::mTimer5Retry_Timer);

    mFlushTimer.setSingleShot(true);
    mFlushTimer.setInterval(1);
    connect(&mFlushTimer, &QTimer::timeout, this, &Form1::FlushHeldSettings);
    Settings().SetHeldWriteNotifier([this] { mFlushTimer.start(); });
}

Form1::~Form1() {
    Settings().SetHeldWriteNotifier({});
    RemoveTrayIcon(this);
}

void Form1::mFTP_FileTransferProgress(int32_t& lCurrentBytes, int32_t& lTotalBytes) {
    // After the shutdown nothing may follow its final "Date", and nothing is displayed.
    if (mUnloaded) return;
    RunTrapped(
        [&] {
            SetProgressRange(0, static_cast<float>(lTotalBytes));
            if (lTotalBytes >= lCurrentBytes) {
                SetProgressValue(static_cast<float>(lCurrentBytes));
                WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kCurrentBytes,
                             std::to_string(lCurrentBytes));
            }
            DoEvents();
        },
        [] { return "--mFTP_FileTransferProgress"; });
}

void Form1::FlushHeldSettings() {
    RunTrapped([] { Settings().Flush(); }, [] { return "--mFTP_FileTransferProgress"; });
}

QString Form1::Str(int n) const { return LoadResString(gLanguageBase + n); }

void Form1::closeEvent(QCloseEvent* event) {
    if (mAllowUnload) {
        event->accept();
        return;
    }
    // Only the program itself ends the program; every other close request (the close box,
    // the session ending) minimizes the window instead.
    event->ignore();
    setWindowState(windowState() | Qt::WindowMinimized);
}

void Form1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool becameMinimized =
        !(change->oldState() & Qt::WindowMinimized) && (windowState() & Qt::WindowMinimized);
    // Only a real transition into the minimized state hides the window: window managers
    // report passing states during a restore. Without an icon in a tray, hiding would make
    // the window unreachable, so it stays minimized in the task bar.
    if (!becameMinimized || !CanHideToTray()) return;
    QTimer::singleShot(0, this, [this] {
        if (isMinimized() && CanHideToTray()) HideToTray(this);
    });
}

bool Form1::CanHideToTray() { return TrayAvailable() && TrayIconPresent(); }

void Form1::ShowAsLoaded() {
    // A start-up that stopped before the icon was added leaves the window in the task bar.
    if (isMinimized() && CanHideToTray()) return;
    show();
}

void Form1::SetProgressRange(float minimum, float maximum) {
    pbMax = maximum;
    pbMin = minimum;
    pb->setRange(ToBarUnits(pbMin), ToBarUnits(pbMax));
}

void Form1::SetProgressValue(float value) {
    pbValue = value;
    // Moving the bar re-lays out its style (about 1.3 us, a third of a chunk's cost); a bar
    // that is not on screen has nothing to show, and the next progress event brings it up
    // to date once the window is visible.
    if (pb->isVisible()) pb->setValue(ToBarUnits(value));
}
