#include "SandboxFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"
#include "support/Files.h"
#include "support/Sql.h"

namespace fs = std::filesystem;

namespace couriertest {

std::vector<std::string> SandboxTest::ActivityLines() const {
    std::vector<std::string> lines;
    std::istringstream in(
        testsupport::ReadFileBytes(tempDir_ + "/config/state/ftpcourier/activity.log"));
    for (std::string line; std::getline(in, line);) {
        // "YYYY-MM-dd HH:mm:ss " first.
        lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
}

void SandboxTest::SetConfig(const std::string& key, const std::string& value) {
    store::WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
}
std::string SandboxTest::Config(const std::string& key) {
    return store::ReadSetting(keys::kConfigApp, keys::kConfigSection, key, "");
}
void SandboxTest::SetFlag(const std::string& key, const std::string& value) {
    store::WriteSetting(keys::kFlagsApp, keys::kFlagsSection, key, value);
}
std::string SandboxTest::Flag(const std::string& key) {
    return store::ReadSetting(keys::kFlagsApp, keys::kFlagsSection, key, "");
}

void SandboxTest::SetNamedPair(const std::string& local, const std::string& remote) {
    // As the companion names a file: the pair, then the request flag.
    SetConfig(keys::kNamedLocal, local);
    SetConfig(keys::kNamedRemoteRead, remote);
    SetFlag(keys::kUploadRequest, local.empty() ? keys::kFalse : keys::kTrue);
}
Pair SandboxTest::NamedPair() {
    return {Config(keys::kNamedLocal), Config(keys::kNamedRemoteRead)};
}

void SandboxTest::UsePort(int port) { SetConfig(keys::kPort, std::to_string(port)); }

void SandboxTest::UseServer(const ftptest::FtpServer& server) {
    box_.UseServer("127.0.0.1", server.user(), server.password(), server.port());
}

void SandboxTest::Connect(const ftptest::FtpServer& server) {
    UseServer(server);
    courier_->connection().dropConnectionForTesting();
    AttemptWhenDue();
    ASSERT_TRUE(courier_->connection().connected()) << Shown().statusLine.toStdString();
    ASSERT_TRUE(courier_->upload().nextTick().active);
}

void SandboxTest::AttemptWhenDue() {
    const auto due = courier_->connection().nextAttemptAt();
    if (due && *due > Now()) Advance(*due - Now());
    courier_->connection().attempt();
}

int SandboxTest::Drain(int maxSteps) {
    int steps = 0;
    for (; steps < maxSteps; ++steps) {
        if (NamedPair().first.empty() && QueueRows().empty() && Requests().empty()) break;
        // The extra sessions' outcomes come in through the event loop.
        QCoreApplication::processEvents();
        if (courier_->connection().connected()) {
            courier_->upload().tick();
            // Nothing was due (failed pairs wait for their retry): let the time pass.
            const courier::TimerView tick = courier_->upload().nextTick();
            if (tick.active && tick.intervalMs > 0) clock_.Advance(std::chrono::minutes(10));
        } else {
            AttemptWhenDue();
        }
    }
    return steps;
}

std::vector<Pair> SandboxTest::QueueRows() const {
    std::vector<Pair> rows;
    for (const testsupport::SqlRow& row : testsupport::ExecSql(
             box_.folder.queueFile(), "SELECT oldData, nowData FROM FtpData ORDER BY rowid")) {
        rows.emplace_back(row[0].value_or("<null>"), row[1].value_or("<null>"));
    }
    return rows;
}

std::vector<Pair> SandboxTest::Requests() const {
    std::vector<Pair> rows;
    const std::string& file = box_.folder.queueFile();
    if (testsupport::ExecSql(file, "SELECT 1 FROM sqlite_master WHERE name = 'NamedRequests'")
            .empty()) {
        return rows;
    }
    for (const testsupport::SqlRow& row :
         testsupport::ExecSql(file, "SELECT oldData, nowData FROM NamedRequests ORDER BY rowid")) {
        rows.emplace_back(row[0].value_or("<null>"), row[1].value_or("<null>"));
    }
    return rows;
}

void SandboxTest::QueueSql(const std::string& sql) const {
    testsupport::ExecSql(box_.folder.queueFile(), sql);
}

void SandboxTest::Enqueue(const std::string& local, const std::string& remote) const {
    courier_->queue()->append(store::QueueRow{local, remote});
}

std::vector<std::vector<std::string>> SandboxTest::FailedRows() const {
    std::vector<std::vector<std::string>> rows;
    const std::string& file = box_.folder.queueFile();
    if (testsupport::ExecSql(file, "SELECT 1 FROM sqlite_master WHERE name = 'FtpFailed'")
            .empty()) {
        return rows;
    }
    for (const testsupport::SqlRow& row : testsupport::ExecSql(
             file,
             "SELECT oldData, nowData, attempts, lastError, failedAt FROM FtpFailed ORDER BY "
             "rowid")) {
        std::vector<std::string> values;
        for (const auto& v : row) values.push_back(v.value_or("<null>"));
        rows.push_back(values);
    }
    return rows;
}

std::vector<std::string> SandboxTest::ServerFiles(const ftptest::FtpServer& server) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(server.root())) {
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), server.root()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SandboxTest::LogLines() const { return box_.folder.AllLogLines(); }

std::string SandboxTest::MakeLocalFile(const std::string& name, const std::string& content) const {
    const std::string path = localDir_ + name;
    testsupport::WriteFileBytes(path, content);
    return path;
}

void SandboxTest::BreakStore() const {
    const std::string broken = tempDir_ + "/broken";
    fs::create_directories(broken + "/ftpcourier/settings.db");
    setenv("XDG_CONFIG_HOME", broken.c_str(), 1);
}

ClosedPort::ClosedPort() {
    // Below 32768: the port setting is a signed 16-bit number, and a larger one fails
    // every attempt as an overflow before anything is sent.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> range(20000, 32767);
    for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(range(random)));
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            port_ = ntohs(a.sin_port);
        } else if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    if (port_ == 0) throw std::runtime_error("no free loopback port below 32768");
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace couriertest
