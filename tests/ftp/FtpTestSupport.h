#pragma once
// What the cFTP suites share: a fresh application folder with logging switched on, a
// private settings store, short layer timeouts and a real server from the fixture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FtpServer.h"
#include "ftp/cFTP.h"

namespace ftptest {

class FtpClientTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the fixture server with these ftpserver.py options and points "Pots" at it.
    void StartServer(std::vector<std::string> args = {});
    // "Pots" as stored by the companion; nullptr deletes the key.
    void SetPots(const char* value);
    // Passive, binary, connected to the server; fails the test otherwise.
    void Connect(cFTP& ftp);

    // The lines written to the diagnostic log so far.
    std::vector<std::string> LogLines() const;
    // A local path in the test's own folder.
    std::string Local(const std::string& name) const { return mDir + "/" + name; }
    // N bytes of a pattern that holds every byte value, CR and LF included.
    static std::string Bytes(size_t n);

    std::unique_ptr<FtpServer> server;

  private:
    std::string mDir;
};

}  // namespace ftptest
