// The core's tests run without a window or a platform plugin, in the English locale (the
// number format of the completion message is checked for en_US).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/LogSink.h"
#include "store/Log.h"

int main(int argc, char** argv) {
    setenv("LC_ALL", "en_US.UTF-8", 1);
    QCoreApplication app(argc, argv);
    // As the program wires it: the FTP client's trapped failures go to the diagnostic log.
    ftp::SetLogSink([](std::string_view line) { store::WriteLog(std::string(line)); });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
