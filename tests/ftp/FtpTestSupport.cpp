#include "FtpTestSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ftp/LogSink.h"
#include "ftp/Timeouts.h"
#include "store/Log.h"

namespace ftptest {

void FtpClientTest::SetUp() {
    temp_.emplace("ftpclient");
    dir_ = temp_->path();
    std::filesystem::create_directories(dir_ + "/log");
    WriteFileBytes(dir_ + "/log/keep", "");  // an ordinary file switches logging on
    store::SetLogAppFolder(dir_ + "/");
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ftp::SetLogSink([](std::string_view line) { store::WriteLog(std::string(line)); });
    // Short enough that a hung test ends soon, long enough for a loaded CI machine; tests
    // of the timeouts themselves set their own.
    timeouts_.emplace([](ftp::Timeouts& t) { t.connectMs = t.replyMs = t.dataMs = 10000; });
}

void FtpClientTest::TearDown() {
    server.reset();
    timeouts_.reset();
    temp_.reset();
}

void FtpClientTest::StartServer(std::vector<std::string> args) {
    FtpServerOptions o;
    o.args = std::move(args);
    server = std::make_unique<FtpServer>(o);
}

void FtpClientTest::Connect(ftp::Client& ftp) {
    ftp.SetModePassive();
    ftp.SetTransferBinary();
    ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port()))
        << ftp.GetLastErrorMessage();
}

std::vector<std::string> FtpClientTest::LogLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/log")) {
        if (entry.path().filename() == "keep") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

std::string FtpClientTest::Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

}  // namespace ftptest
