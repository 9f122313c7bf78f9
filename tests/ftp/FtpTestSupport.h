#pragma once
// What the cFTP suites share: a fresh application folder with logging switched on (the
// FTP library's log sink writes to it), a private settings store, short timeouts and a
// real server from the fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FtpServer.h"
#include "ftp/cFTP.h"

namespace ftptest {

// A self-signed certificate made with the openssl command, for the TLS fixture server.
struct TestCertificate {
    std::string serverPem;    // private key and certificate: the server's --tls-cert
    std::string certificate;  // the certificate alone: a CAFile that trusts it
    std::string fingerprint;  // its SHA-256, 64 upper-case hex digits
};

// Makes a certificate in DIR (files NAME.*) for SUBJECTALTNAME (e.g. "IP:127.0.0.1" or
// "DNS:other.example"), valid from now for DAYS days; a negative DAYS gives one that has
// expired. Throws std::runtime_error when openssl fails.
TestCertificate MakeCertificate(const std::string& dir, const std::string& name,
                                const std::string& subjectAltName = "IP:127.0.0.1", int days = 30);

class FtpClientTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the fixture server with these ftpserver.py options.
    void StartServer(std::vector<std::string> args = {});
    // The server's port.
    uint16_t Port() const { return static_cast<uint16_t>(server->port()); }
    // Passive, binary, connected to the server; fails the test otherwise.
    void Connect(cFTP& ftp);

    // A certificate in the test's own folder (see MakeCertificate).
    TestCertificate Certificate(const std::string& name,
                                const std::string& subjectAltName = "IP:127.0.0.1", int days = 30) {
        return MakeCertificate(mDir, name, subjectAltName, days);
    }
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
