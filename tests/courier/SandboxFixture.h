#pragma once
// The core in its sandbox (CourierSandbox.h) with an injected clock, and what the tests
// read and write around it. The parts' ticks are called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CourierSandbox.h"
#include "FtpServer.h"
#include "base/Clock.h"
#include "courier/BillingImport.h"
#include "courier/ConnectionManager.h"
#include "courier/Courier.h"
#include "courier/FlagPoll.h"
#include "courier/RunContext.h"
#include "courier/UploadCycle.h"
#include "support/TestClock.h"

namespace couriertest {

using Pair = std::pair<std::string, std::string>;

class SandboxTest : public ::testing::Test {
  private:
    testsupport::TestClock clock_;  // set before the sandbox is built, reset after it is gone
    CourierSandbox box_;

  protected:
    // Settings as the companion reads and writes them.
    static void SetConfig(const std::string& key, const std::string& value);
    static std::string Config(const std::string& key);
    static void SetFlag(const std::string& key, const std::string& value);
    static std::string Flag(const std::string& key);
    void SetNamedPair(const std::string& local, const std::string& remote);
    Pair NamedPair();

    // Configures the server's address, port and login, as start-up reads them.
    void UseServer(const ftptest::FtpServer& server);
    void UsePort(int port);
    // Connects through the connection manager (at the attempt's time) and checks that it did.
    void Connect(const ftptest::FtpServer& server);

    // Moves the injected clock to the next connect attempt's time (when it lies ahead) and
    // runs the attempt timer's tick, which then attempts.
    void AttemptWhenDue();
    // Runs the core as its timers would, without their waits: an upload tick while
    // connected, else a connect attempt (AttemptWhenDue). Stops once the request slot, the
    // taken requests and the queue are empty, or after MAXSTEPS; returns the steps taken.
    int Drain(int maxSteps = 1000);

    // The queue table as another process sees it, in insertion order.
    std::vector<Pair> QueueRows() const;
    // The companion's taken requests (NamedRequests), oldest first; none without the table.
    std::vector<Pair> Requests() const;
    void QueueSql(const std::string& sql) const;  // e.g. a trigger that injects a failure
    void Enqueue(const std::string& local, const std::string& remote) const;

    // The given-up pairs as another process sees them: LOCAL, REMOTE, ATTEMPTS, ERROR,
    // FAILEDAT per row, oldest first; none while the table does not exist.
    std::vector<std::vector<std::string>> FailedRows() const;
    // Every file on SERVER, relative to its root, sorted.
    static std::vector<std::string> ServerFiles(const ftptest::FtpServer& server);

    // Every line of today's log file (empty when none was written).
    std::vector<std::string> LogLines() const;

    // A local file of SIZE bytes (or CONTENT) in the application folder's scratch area.
    std::string MakeLocalFile(const std::string& name, const std::string& content) const;

    // Points the store at a folder where its file cannot be: every operation then fails.
    void BreakStore() const;

    // The injected clock.
    void Advance(std::chrono::system_clock::duration d) { clock_.Advance(d); }
    clk::TimePoint Now() const { return clock_.Now(); }

    // What the core shows, and its state line.
    const courier::Status& Shown() const { return courier_->status(); }
    QString State() const { return Shown().stateLine; }

    const std::string tempDir_ = box_.tempDir, appDir_ = box_.appDir, localDir_ = box_.localDir;
    courier::Courier* const courier_ = box_.courier.get();  // owned by the sandbox
    RecordingView& view_ = box_.view;
    // The lines of the activity log, without their time stamps.
    std::vector<std::string> ActivityLines() const;
};

// A TCP port on 127.0.0.1, below 32768, that refuses connections for as long as the object lives:
// the socket is bound, so no one else takes the port, but never listens.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace couriertest
