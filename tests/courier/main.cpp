// The core's tests run without a window or a platform plugin, in the English locale (the
// number format of the completion message is checked for en_US).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    setenv("LC_ALL", "en_US.UTF-8", 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
