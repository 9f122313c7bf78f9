#include "FtpTestSupport.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ftp/LogSink.h"
#include "ftp/Timeouts.h"
#include "store/Log.h"

namespace ftptest {

TestCertificate MakeCertificate(const std::string& dir, const std::string& name,
                                const std::string& subjectAltName, int days) {
    const std::string base = dir + "/" + name;
    WriteFileBytes(base + ".ext",
                   "subjectAltName=" + subjectAltName + "\nbasicConstraints=critical,CA:TRUE\n");
    // A request, then its self-signature: unlike "req -x509" this takes a negative -days.
    const std::string make =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ftpcourier-test"
        " -keyout '" + base + ".key' -out '" + base + ".csr' 2>/dev/null && "
        "openssl x509 -req -in '" + base + ".csr' -signkey '" + base + ".key' -days " +
        std::to_string(days) + " -extfile '" + base + ".ext' -out '" + base + ".crt' 2>/dev/null";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl failed: " + make);
    TestCertificate cert;
    cert.certificate = base + ".crt";
    cert.serverPem = base + ".pem";
    WriteFileBytes(cert.serverPem, ReadFileBytes(base + ".key") + ReadFileBytes(cert.certificate));
    const std::string print =
        "openssl x509 -noout -fingerprint -sha256 -in '" + cert.certificate + "'";
    FILE* p = popen(print.c_str(), "r");
    char line[256] = {};
    const bool read = p && std::fgets(line, sizeof line, p);
    if (p) pclose(p);
    const std::string text = read ? line : "";
    for (size_t i = text.find('=') == std::string::npos ? text.size() : text.find('=') + 1;
         i < text.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) cert.fingerprint += text[i];
    }
    if (cert.fingerprint.size() != 64) throw std::runtime_error("no fingerprint from: " + print);
    return cert;
}

void FtpClientTest::SetUp() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/ftpclient-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    std::filesystem::create_directories(mDir + "/log");
    WriteFileBytes(mDir + "/log/keep", "");  // an ordinary file switches logging on
    SetLogAppFolder(mDir + "/");
    setenv("XDG_CONFIG_HOME", (mDir + "/config").c_str(), 1);
    // Short enough that a hung test ends soon, long enough for a loaded CI machine; tests
    // of the timeouts themselves set their own.
    ftp::SetLogSink([](std::string_view line) { WriteLog(std::string(line)); });
    ftp::Timeouts t;
    t.connectMs = 10000;
    t.replyMs = 10000;
    t.dataMs = 10000;
    ftp::SetTimeouts(t);
}

void FtpClientTest::TearDown() {
    server.reset();
    ftp::SetTimeouts(ftp::Timeouts{});
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
}

void FtpClientTest::StartServer(std::vector<std::string> args) {
    FtpServerOptions o;
    o.args = std::move(args);
    server = std::make_unique<FtpServer>(o);
}

void FtpClientTest::Connect(cFTP& ftp) {
    ftp.SetModePassive();
    ftp.SetTransferBinary();
    ASSERT_TRUE(ftp.OpenConnection("127.0.0.1", server->user(), server->password(), Port()))
        << ftp.GetLastErrorMessage();
}

std::vector<std::string> FtpClientTest::LogLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(mDir + "/log")) {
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
