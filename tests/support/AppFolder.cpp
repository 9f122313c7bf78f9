#include "support/AppFolder.h"

#include <algorithm>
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

std::vector<std::string> AppFolder::AllLogLines() const {
    std::vector<std::string> files;
    std::error_code error;  // no log folder: no lines
    for (const auto& entry : std::filesystem::directory_iterator(appDir_ + "log", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("log") && name.ends_with(".txt")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // logYYYYMMDD.txt: by day
    std::vector<std::string> lines;
    for (const std::string& file : files) {
        const std::vector<std::string> day = ReadLines(file);
        lines.insert(lines.end(), day.begin(), day.end());
    }
    return lines;
}

}  // namespace testsupport
