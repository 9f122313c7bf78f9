// The program's FTP client over a link: delivers every file named on the command line
// (atomic delivery: partial name, SIZE, rename) through one session to HOST:PORT, and
// into the folder DIR, and prints "FILES SECONDS" from the first command after the login to the
// last arrival. The password comes from the environment (FTP_PASSWORD), never from argv;
// FTP_TLS set: over TLS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ftp/Client.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: backlog_driver HOST PORT USER DIR FILE...\n");
        return 2;
    }
    const char* password = std::getenv("FTP_PASSWORD");
    ftp::Client ftp;
    ftp.SetModePassive();
    ftp.SetTransferBinary();  // as the program sends: the size is checked before the rename
    if (std::getenv("FTP_TLS")) {
        // TLS where the server offers it; the bench's certificate is taken on first use.
        ftp::TlsSettings tls;
        tls.mode = ftp::TlsMode::Auto;
        ftp.SetTlsSettings(tls);
    }
    if (!ftp.OpenConnection(argv[1], argv[3], password ? password : "",
                            static_cast<uint16_t>(std::atoi(argv[2])))) {
        std::fprintf(stderr, "connect: %s\n", ftp.GetLastErrorMessage().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    int files = 0;
    for (int i = 5; i < argc; ++i) {
        const std::string local = argv[i];
        const std::string remote = std::string(argv[4]) + "/" + local.substr(local.rfind('/') + 1);
        if (ftp.DeliverFile(local, remote) != ftp::Client::Delivery::Delivered) {
            std::fprintf(stderr, "%s: %s\n", remote.c_str(), ftp.GetLastErrorMessage().c_str());
            return 1;
        }
        ++files;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ftp.CloseConnection();
    std::printf("%d %.4f\n", files, seconds);
    return 0;
}
