// FTPS through ftp::Client against the fixture server with TLS (certificates made by the test):
// the four modes, how a certificate is accepted or why not, session reuse on the data
// connections (the server refuses a data connection that does not resume the control
// connection's session), downloads, listings and the idle reopen over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "FtpTestSupport.h"
#include "ftp/OpenSession.h"
#include "ftp/Timeouts.h"

namespace ftptest {
namespace {

// Every TLS server of these tests refuses data connections that do not resume.
std::vector<std::string> TlsServer(const TestCertificate& cert,
                                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--tls-cert", cert.serverPem, "--tls-require-reuse"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class TlsTest : public FtpClientTest {
  protected:
    // Opens a passive, binary session with SETTINGS; returns whether it logged in.
    bool Open(ftp::Client& ftp, const ftp::TlsSettings& settings) {
        ftp.SetModePassive();
        ftp.SetTransferBinary();
        ftp.SetTlsSettings(settings);
        return ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port());
    }
    // TEXT with "PORT" replaced by the test server's port.
    std::string WithPort(std::string text) const {
        const size_t at = text.find("PORT");
        if (at != std::string::npos) text.replace(at, 4, std::to_string(Port()));
        return text;
    }
    // The commands the server received, in order, as one text ("AUTH TLS|USER courier|...").
    std::string Commands() const {
        std::string all;
        for (const auto& c : server->commands()) all += (all.empty() ? "" : "|") + c;
        return all;
    }
    // Uploads TEXT as NAME and checks that it arrived whole.
    void UploadAndCheck(ftp::Client& ftp, const std::string& name, const std::string& text) {
        WriteFileBytes(Local(name), text);
        ASSERT_TRUE(ftp.FTPUploadFile(Local(name), name)) << ftp.GetLastErrorMessage();
        EXPECT_EQ(ReadFileBytes(server->root() + "/" + name), text);
    }
};

TEST_F(TlsTest, AutoPinsOnFirstUseThenUploadsAndTheNextLoginMatchesThePin) {
    const TestCertificate cert = Certificate("self");
    StartServer(TlsServer(cert, {"--tls-required"}));
    ftp::Client ftp;
    ftp::TlsSettings settings{ftp::TlsMode::Auto, "", "", {}};
    ASSERT_TRUE(Open(ftp, settings)) << ftp.GetLastErrorMessage();
    const ftp::TlsOutcome& o = ftp.TlsOutcome();
    EXPECT_TRUE(o.used);
    EXPECT_EQ(o.acceptance, ftp::TlsAcceptance::PinnedNow);
    EXPECT_EQ(o.fingerprint, cert.fingerprint);
    EXPECT_TRUE(o.version == "TLSv1.3" || o.version == "TLSv1.2") << o.version;
    EXPECT_FALSE(o.cipher.empty());
    EXPECT_EQ(o.subject, "CN=ftpcourier-test");
    EXPECT_EQ(o.issuer, "CN=ftpcourier-test");
    EXPECT_TRUE(o.validUntil.ends_with(" UTC")) << o.validUntil;
    // Two uploads: two data connections, each resuming the control connection's session.
    UploadAndCheck(ftp, "one.bin", Bytes(300000));
    UploadAndCheck(ftp, "two.bin", Bytes(1000));
    ftp.CloseConnection();
    // The password only after TLS is up, the data protected.
    EXPECT_EQ(Commands().rfind("AUTH TLS|USER courier|PASS ****|PBSZ 0|PROT P|FEAT", 0), 0u)
        << Commands();

    settings.pin = ftp::ColonFingerprint(o.fingerprint);  // as a user would paste it
    ftp::Client again;
    ASSERT_TRUE(Open(again, settings)) << again.GetLastErrorMessage();
    EXPECT_EQ(again.TlsOutcome().acceptance, ftp::TlsAcceptance::Pinned);
    UploadAndCheck(again, "three.bin", "3");
}

// A session over TLS closed after its server is gone: the close fails quietly. OpenSSL's
// close_notify goes out with write(2) on a connection the peer has reset, which raises
// SIGPIPE; that must not end the process (nothing here ignores the signal).
TEST_F(TlsTest, AServerGoneUnderAnOpenSessionIsAFailureNotTheEndOfTheProcess) {
    const TestCertificate cert = Certificate("self");
    StartServer(TlsServer(cert, {"--tls-required"}));
    ftp::Client ftp;
    ASSERT_TRUE(Open(ftp, ftp::TlsSettings{ftp::TlsMode::Auto, "", "", {}}))
        << ftp.GetLastErrorMessage();
    UploadAndCheck(ftp, "before.bin", Bytes(1000));
    server->stop();
    ftp.CloseConnection();
    EXPECT_FALSE(ftp.IsConnected());
}

TEST_F(TlsTest, CertificatesThatAreRefused) {
    const TestCertificate self = Certificate("self");
    const TestCertificate other = Certificate("other");
    const TestCertificate expired = Certificate("expired", "IP:127.0.0.1", -1);
    const TestCertificate elsewhere = Certificate("elsewhere", "DNS:other.example");
    struct Row {
        const char* what;
        const TestCertificate& serverCert;
        ftp::TlsSettings settings;
        std::string message;  // what GetLastErrorMessage starts with
    };
    const std::vector<Row> rows = {
        {"changed certificate",
         other,
         {ftp::TlsMode::Auto, "", self.fingerprint, {}},
         "Certificate of 127.0.0.1:PORT refused: not the pinned one: the certificate changed"},
        {"another CA file",
         self,
         {ftp::TlsMode::Require, other.certificate, "", {}},
         "Certificate of 127.0.0.1:PORT refused: it could not be verified: self-signed "
         "certificate"},
        {"no trust on first use in Require",
         self,
         {ftp::TlsMode::Require, "", "", {}},
         "Certificate of 127.0.0.1:PORT refused: it could not be verified: self-signed "
         "certificate"},
        {"expired",
         expired,
         {ftp::TlsMode::Require, expired.certificate, "", {}},
         "Certificate of 127.0.0.1:PORT refused: expired or not yet valid: certificate has "
         "expired"},
        {"name mismatch",
         elsewhere,
         {ftp::TlsMode::Require, elsewhere.certificate, "", {}},
         "Certificate of 127.0.0.1:PORT refused: issued for another name: IP address "
         "mismatch"},
        {"a pin that is no fingerprint",
         self,
         {ftp::TlsMode::Auto, "", "12:34", {}},
         "Certificate of 127.0.0.1:PORT refused: not the pinned one: the configured pin is not a "
         "SHA-256 fingerprint"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartServer(TlsServer(row.serverCert));
        ftp::Client ftp;
        EXPECT_FALSE(Open(ftp, row.settings));
        EXPECT_EQ(ftp.GetLastErrorMessage().rfind(WithPort(row.message), 0), 0u)
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(ftp.TlsOutcome().acceptance, ftp::TlsAcceptance::Rejected);
        EXPECT_EQ(ftp.TlsOutcome().fingerprint, row.serverCert.fingerprint);
        EXPECT_EQ(Commands(), "AUTH TLS") << "nothing may follow a refused certificate";
    }
}

TEST_F(TlsTest, RequireWithTheRightCaFileVerifiesAndUploads) {
    const TestCertificate cert = Certificate("self");
    StartServer(TlsServer(cert, {"--tls-required"}));
    ftp::Client ftp;
    ASSERT_TRUE(Open(ftp, {ftp::TlsMode::Require, cert.certificate, "", {}}))
        << ftp.GetLastErrorMessage();
    EXPECT_EQ(ftp.TlsOutcome().acceptance, ftp::TlsAcceptance::Verified);
    UploadAndCheck(ftp, "calls.wav", Bytes(70000));
}

TEST_F(TlsTest, ImplicitSpeaksTlsFromTheFirstByte) {
    const TestCertificate cert = Certificate("self");
    StartServer(TlsServer(cert, {"--tls-implicit", "--tls-required"}));
    ftp::Client ftp;
    ASSERT_TRUE(Open(ftp, {ftp::TlsMode::Implicit, "", cert.fingerprint, {}}))
        << ftp.GetLastErrorMessage();
    EXPECT_TRUE(ftp.TlsOutcome().used);
    EXPECT_EQ(ftp.TlsOutcome().acceptance, ftp::TlsAcceptance::Pinned);
    UploadAndCheck(ftp, "implicit.bin", Bytes(5000));
    EXPECT_EQ(Commands().rfind("USER courier|PASS ****|PBSZ 0|PROT P", 0), 0u) << Commands();
}

TEST_F(TlsTest, NoFallbackToPlain) {
    const TestCertificate cert = Certificate("self");
    struct Row {
        const char* what;
        std::vector<std::string> serverArgs;
        ftp::TlsSettings settings;
        std::string message;
        std::string commands;
    };
    const std::vector<Row> rows = {
        {"Off against a TLS-only server: the server's reply",
         TlsServer(cert, {"--tls-required"}),
         {ftp::TlsMode::Off, "", "", {}},
         "Login refused: 550 SSL/TLS required on the control channel.",
         "USER courier"},
        {"a pinned server that dropped TLS",
         {},
         {ftp::TlsMode::Auto, "", cert.fingerprint, {}},
         "Server 127.0.0.1:PORT does not offer the TLS the configuration requires: AUTH TLS: "
         "500 Command \"AUTH\" not understood.",
         "AUTH TLS"},
        {"Require against a plain server",
         {},
         {ftp::TlsMode::Require, "", "", {}},
         "Server 127.0.0.1:PORT does not offer the TLS the configuration requires: AUTH TLS: "
         "500 Command \"AUTH\" not understood.",
         "AUTH TLS"},
        {"Implicit against an explicit server",
         TlsServer(cert),
         {ftp::TlsMode::Implicit, "", "", {}},
         "TLS handshake with 127.0.0.1:PORT failed: ",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        EXPECT_FALSE(Open(ftp, row.settings));
        EXPECT_EQ(ftp.GetLastErrorMessage().rfind(WithPort(row.message), 0), 0u)
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(ftp.GetLastErrorMessage().find(server->password()), std::string::npos);
        EXPECT_EQ(Commands(), row.commands);
    }
}

TEST_F(TlsTest, AutoAgainstAPlainServerStaysPlain) {
    StartServer();
    ftp::Client ftp;
    ASSERT_TRUE(Open(ftp, {ftp::TlsMode::Auto, "", "", {}})) << ftp.GetLastErrorMessage();
    EXPECT_FALSE(ftp.TlsOutcome().used);
    EXPECT_EQ(ftp.TlsOutcome().acceptance, ftp::TlsAcceptance::None);
    UploadAndCheck(ftp, "plain.bin", "plain");
    EXPECT_EQ(Commands().rfind("AUTH TLS|USER courier|PASS ****|FEAT", 0), 0u) << Commands();
}

TEST_F(TlsTest, DownloadsListingsAndTheIdleReopenOverTls) {
    const TestCertificate cert = Certificate("self");
    for (const char* version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        StartServer(TlsServer(
            cert, {"--tls-required", "--tls-max-version", version, "--idle-timeout", "0.3"}));
        const ScopedTimeouts timeouts([](ftp::Timeouts& t) { t.idleCheckMs = 100; });
        const std::string text = Bytes(200000);
        WriteFileBytes(server->root() + "/rec.wav", text);
        std::filesystem::create_directory(server->root() + "/sub");
        ftp::Client ftp;
        ASSERT_TRUE(Open(ftp, {ftp::TlsMode::Require, cert.certificate, "", {}}))
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(ftp.TlsOutcome().version, std::string("TLSv") + version);
        std::filesystem::remove(Local("down.wav"));
        ASSERT_TRUE(ftp.FTPDownloadFile(Local("down.wav"), "rec.wav")) << ftp.GetLastErrorMessage();
        EXPECT_EQ(ReadFileBytes(Local("down.wav")), text);
        ASSERT_TRUE(ftp.SimpleFTPGetFile(Local("simple.wav"), "rec.wav"))
            << ftp.GetLastErrorMessage();
        EXPECT_EQ(ReadFileBytes(Local("simple.wav")), text);
        auto listing = ftp.GetDirectoryListing("");
        ASSERT_TRUE(listing) << ftp.GetLastErrorMessage();
        EXPECT_EQ(listing->Count(), 2);
        EXPECT_EQ(ftp.GetFTPFileSize("rec.wav"), 200000);

        // The server closes the idle session; the next call repeats the whole handshake.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto idleClosed = [&] {
            const auto c = server->commands();
            return std::find(c.begin(), c.end(), "<idle timeout>") != c.end();
        };
        while (!idleClosed() && std::chrono::steady_clock::now() < deadline) usleep(20000);
        ASSERT_TRUE(idleClosed());
        UploadAndCheck(ftp, "after-idle.bin", Bytes(3000));
        const std::string all = Commands();
        const size_t reopened =
            all.find("<idle timeout>|AUTH TLS|USER courier|PASS ****|PBSZ 0|PROT P");
        EXPECT_NE(reopened, std::string::npos) << all;
        EXPECT_TRUE(ftp.TlsOutcome().used);
        ftp.CloseConnection();
    }
}

TEST_F(TlsTest, AfterALoginOverTlsAReopenRequiresTls) {
    // As the stored mode becomes Require, so does the session's own: a server that
    // answers plain on the same port later is refused, not used in the clear.
    const TestCertificate cert = Certificate("self");
    StartServer(TlsServer(cert));
    ftp::Client ftp;
    ASSERT_TRUE(Open(ftp, {ftp::TlsMode::Auto, cert.certificate, "", {}}))
        << ftp.GetLastErrorMessage();
    EXPECT_EQ(ftp.TlsOutcome().acceptance, ftp::TlsAcceptance::Verified);
    server->restart({});  // plain FTP now
    WriteFileBytes(Local("f"), "never in the clear");
    EXPECT_FALSE(ftp.FTPUploadFile(Local("f"), "f"));
    EXPECT_EQ(ftp.GetLastErrorMessage().rfind(
                  WithPort("Server 127.0.0.1:PORT does not offer the TLS the configuration "
                           "requires while starting to send f: AUTH TLS: 500 "),
                  0),
              0u)
        << ftp.GetLastErrorMessage();
    EXPECT_FALSE(std::filesystem::exists(server->root() + "/f"));
    const auto c = server->commands();  // the log goes on across the restart
    EXPECT_EQ(std::count(c.begin(), c.end(), "USER courier"), 1) << Commands();
    EXPECT_EQ(c.back(), "AUTH TLS") << Commands();
}

TEST_F(TlsTest, DataCutWithoutTheTlsCloseFails) {
    const TestCertificate cert = Certificate("self");
    StartServer(TlsServer(cert, {"--tls-data-cut"}));
    WriteFileBytes(server->root() + "/rec.wav", Bytes(100000));
    ftp::Client ftp;
    ASSERT_TRUE(Open(ftp, {ftp::TlsMode::Require, "", cert.fingerprint, {}}))
        << ftp.GetLastErrorMessage();
    EXPECT_FALSE(ftp.SimpleFTPGetFile(Local("rec.wav"), "rec.wav"));
    EXPECT_EQ(ftp.GetLastErrorMessage(),
              WithPort("TLS of the data connection with 127.0.0.1:PORT failed while receiving "
                       "rec.wav: data connection: the data ended without the TLS close (cut "
                       "short?)"));
    EXPECT_FALSE(ftp.GetDirectoryListing(""));
    EXPECT_EQ(ftp.GetLastErrorMessage().rfind(
                  WithPort("TLS of the data connection with 127.0.0.1:PORT failed while listing "
                           "the folder: "),
                  0),
              0u)
        << ftp.GetLastErrorMessage();
    // The control connection stays in step: an upload still works.
    UploadAndCheck(ftp, "up.bin", "after the cut");
}

// The host's wait hook ends the waits of TLS as it ends the plain ones: the handshake with
// a server that never answers it, and a reply on the TLS control connection that never
// comes. A handshake ended so is no verdict on the server's certificate.
TEST_F(TlsTest, TheWaitHookEndsTlsWaits) {
    const TestCertificate cert = Certificate("self");
    struct Row {
        const char* what;
        std::vector<std::string> serverArgs;
        ftp::TlsMode mode;
        bool loggedIn;  // the stall comes after the login
    };
    const std::vector<Row> rows = {
        {"handshake", {"--silent"}, ftp::TlsMode::Implicit, false},
        {"reply", TlsServer(cert, {"--stor-silent"}), ftp::TlsMode::Require, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartServer(row.serverArgs);
        ftp::Client ftp;
        bool armed = !row.loggedIn;
        int calls = 0;
        ftp.SetWaitHook([&] { return armed && ++calls >= 3; });
        const bool opened = Open(ftp, {row.mode, "", cert.fingerprint, {}});
        ASSERT_EQ(opened, row.loggedIn) << ftp.GetLastErrorMessage();
        if (row.loggedIn) {
            ASSERT_TRUE(ftp.TlsOutcome().used);
            armed = true;
            WriteFileBytes(Local("stuck.bin"), "never answered");
            EXPECT_FALSE(ftp.FTPUploadFile(Local("stuck.bin"), "stuck.bin"));
        } else {
            EXPECT_NE(ftp.TlsOutcome().acceptance, ftp::TlsAcceptance::Rejected)
                << ftp.TlsOutcome().failure;
        }
        // Cancelled by the hook, not run to the timeout.
        EXPECT_EQ(ftp.GetLastErrorMessage().rfind("Stopped", 0), 0u) << ftp.GetLastErrorMessage();
        EXPECT_GE(calls, 3);
        ftp.SetWaitHook([] { return true; });  // the QUIT need not wait either
        ftp.CloseConnection();
    }
}

// The configured session as the program and ftpcourier-ctl open it: the stored mode text
// in any letter case (empty or unknown: Auto), the CA file and pin as stored, and the
// certificate held to the server's name; the login runs with those settings.
TEST_F(TlsTest, OpenSessionTakesTheStoredTlsTexts) {
    StartServer();
    struct Row {
        const char* mode;
        ftp::TlsMode parsed;
        bool loggedIn;         // against a plain server
        const char* commands;  // how the server's log begins
    };
    const Row rows[] = {
        {"", ftp::TlsMode::Auto, true, "AUTH TLS|USER courier|PASS ****"},
        {"Auto", ftp::TlsMode::Auto, true, "AUTH TLS|USER courier|PASS ****"},
        // One that names no mode fails closed: never plain.
        {"no such mode", ftp::TlsMode::Require, false, "AUTH TLS"},
        {"Require ", ftp::TlsMode::Require, false, "AUTH TLS"},
        {"off", ftp::TlsMode::Off, true, "USER courier|PASS ****"},
        {"REQUIRE", ftp::TlsMode::Require, false, "AUTH TLS"},
        {"Implicit", ftp::TlsMode::Implicit, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        const ftp::SessionConfig config{"127.0.0.1", server->user(), server->password(),
                                        Port(),      row.mode,       "/etc/ca.pem",
                                        "AB:CD"};
        const ftp::TlsSettings tls = ftp::TlsSettingsOf(config);
        EXPECT_EQ(tls.mode, row.parsed);
        EXPECT_EQ(tls.caFile, "/etc/ca.pem");
        EXPECT_EQ(tls.pin, "AB:CD");
        EXPECT_EQ(tls.serverName, "127.0.0.1");

        const auto before = server->commands().size();
        ftp::Client ftp;
        ftp.SetModePassive();
        EXPECT_EQ(ftp::OpenSession(ftp, {"127.0.0.1", server->user(), server->password(), Port(),
                                         row.mode, "", ""}),
                  row.loggedIn)
            << ftp.GetLastErrorMessage();
        ftp.CloseConnection();
        std::string commands;
        const auto all = server->commands();
        for (auto i = before; i < all.size(); ++i)
            commands += (commands.empty() ? "" : "|") + all[i];
        // A login that failed sent nothing more: no password in the clear.
        if (row.loggedIn) {
            EXPECT_EQ(commands.rfind(row.commands, 0), 0u) << commands;
        } else {
            EXPECT_EQ(commands, row.commands);
        }
    }
}

}  // namespace
}  // namespace ftptest
