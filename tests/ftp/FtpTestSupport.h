#pragma once
// What the ftp::Client suites share: a fresh application folder with logging switched on (the
// FTP library's log sink writes to it), a private settings store, short timeouts and a
// real server from the fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FtpServer.h"
#include "TestCertificate.h"
#include "ftp/Client.h"
#include "ftp/Timeouts.h"
#include "support/TempDir.h"

namespace ftptest {

// The FTP library's timeouts changed by EDIT for one scope, and the ones before given back
// by the destructor:  ScopedTimeouts shorter([](ftp::Timeouts& t) { t.replyMs = 300; });
class ScopedTimeouts {
  public:
    template <typename Edit>
    explicit ScopedTimeouts(Edit&& edit) : before_(ftp::GetTimeouts()) {
        ftp::Timeouts changed = before_;
        edit(changed);
        ftp::SetTimeouts(changed);
    }
    ~ScopedTimeouts() { ftp::SetTimeouts(before_); }
    ScopedTimeouts(const ScopedTimeouts&) = delete;
    ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

  private:
    ftp::Timeouts before_;
};

class FtpClientTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the fixture server with these ftpserver.py options.
    void StartServer(std::vector<std::string> args = {});
    // The server's port.
    uint16_t Port() const { return static_cast<uint16_t>(server->port()); }
    // Passive, binary, connected to the server; fails the test otherwise.
    void Connect(ftp::Client& ftp);

    // A certificate in the test's own folder (see MakeCertificate).
    TestCertificate Certificate(const std::string& name,
                                const std::string& subjectAltName = "IP:127.0.0.1", int days = 30) {
        return MakeCertificate(dir_, name, subjectAltName, days);
    }
    // The lines written to the diagnostic log so far.
    std::vector<std::string> LogLines() const;
    // A local path in the test's own folder.
    std::string Local(const std::string& name) const { return dir_ + "/" + name; }
    // N bytes of a pattern that holds every byte value, CR and LF included.
    static std::string Bytes(size_t n);

    std::unique_ptr<FtpServer> server;

  private:
    std::optional<testsupport::TempDir> temp_;
    std::optional<ScopedTimeouts> timeouts_;
    std::string dir_;
};

}  // namespace ftptest
