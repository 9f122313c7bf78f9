// The views run real widgets on the offscreen platform (no display, no tray there), in
// the English locale; the screenshot runs use Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    // The Xvfb runs that take the screenshots choose their own platform.
    setenv("QT_QPA_PLATFORM", "offscreen", std::getenv("FTPCOURIER_SCREENSHOT_DIR") == nullptr);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
