#include "support/AppFolder.h"

#include <filesystem>

#include "store/QueueDb.h"
#include "support/Files.h"

namespace testsupport {

AppFolder::AppFolder(const std::string& prefix)
    : temp_(prefix), appDir_(temp_ / "app/"), config_(temp_ / "config") {
    std::filesystem::create_directories(appDir_ + "log");
    WriteFileBytes(appDir_ + "log/keep", "");  // an ordinary file there switches logging on
    store::QueueDb::create(queueFile());
}

std::vector<std::string> AppFolder::LogLines(clk::TimePoint day) const {
    return ReadLines(appDir_ + "log/log" + clk::FormatDate8(day) + ".txt");
}

}  // namespace testsupport
