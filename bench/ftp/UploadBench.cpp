// Upload throughput: a 64 MiB file through ftp::Client::FTPUploadFile (255-byte chunks, a no-op
// yield and progress handler), through ftp::Client::DeliverFile (the same upload to a partial
// name, SIZE, RNFR/RNTO) and through `curl -T`, to the same local test server, in one run;
// then the same over TLS (explicit, PROT P, the server requiring session reuse) against
// `curl --ssl-reqd -T`. Prints the figures and their ratios; the goal is at least 75% of
// curl for each. Then what the atomic delivery costs per file: commands and time for 200
// small files both ways.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FtpServer.h"
#include "TestCertificate.h"
#include "ftp/Client.h"

namespace {

constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double MiBps(double seconds) { return static_cast<double>(kSize) / seconds / (1 << 20); }

// CPU time (user + system) this process has used so far.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool SameSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kSize;
}

// Runs the rounds against SERVER; TLS: over FTPS with the certificate CERT pinned.
int Measure(const ftptest::FtpServer& server, const ftptest::TestCertificate* tls) {
    const std::string local = server.scratch() + "/payload.bin";
    {
        std::string data(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
        ftptest::WriteFileBytes(local, data);
    }
    const char* label = tls ? "TLS: " : "";

    ftp::Client ftp;
    ftp.SetModePassive();
    ftp.SetTransferBinary();
    if (tls) ftp.SetTlsSettings({ftp::TlsMode::Require, "", tls->fingerprint, {}});
    if (!ftp.OpenConnection("127.0.0.1", server.user(), server.password(),
                            static_cast<uint16_t>(server.port()))) {
        std::fprintf(stderr, "connect failed: %s\n", ftp.GetLastErrorMessage().c_str());
        return 1;
    }
    long events = 0, eventsPerUpload = 0;
    ftp.SetYieldHook([] {});
    ftp.SetProgressHandler([&events](int64_t&, int64_t&) { ++events; });

    const std::string curl = std::string("curl -s -S ") + (tls ? "--ssl-reqd -k " : "") + "-T '" +
                             local + "' --user '" + server.user() + ":" + server.password() +
                             "' ftp://127.0.0.1:" + std::to_string(server.port()) + "/curl.bin";
    double bestOurs = 1e9, bestCurl = 1e9, bestCpu = 1e9, bestAtomic = 1e9;
    for (int round = 1; round <= kRounds; ++round) {
        const double cpu0 = CpuSeconds();
        const long eventsBefore = events;
        auto t0 = std::chrono::steady_clock::now();
        if (!ftp.FTPUploadFile(local, "ours.bin")) {
            std::fprintf(stderr, "upload failed: %s\n", ftp.GetLastErrorMessage().c_str());
            return 1;
        }
        const double ours = Seconds(std::chrono::steady_clock::now() - t0);
        eventsPerUpload = events - eventsBefore;
        bestCpu = std::min(bestCpu, CpuSeconds() - cpu0);
        t0 = std::chrono::steady_clock::now();
        if (std::system(curl.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        const double theirs = Seconds(std::chrono::steady_clock::now() - t0);
        t0 = std::chrono::steady_clock::now();
        if (ftp.DeliverFile(local, "atomic.bin") != ftp::Client::Delivery::Delivered) {
            std::fprintf(stderr, "delivery failed: %s\n", ftp.GetLastErrorMessage().c_str());
            return 1;
        }
        const double atomic = Seconds(std::chrono::steady_clock::now() - t0);
        bestAtomic = std::min(bestAtomic, atomic);
        if (!SameSize(server.root() + "/ours.bin") || !SameSize(server.root() + "/curl.bin")) {
            std::fprintf(stderr, "an uploaded file has the wrong size\n");
            return 1;
        }
        std::printf(
            "%sround %d: FTPUploadFile %.0f MiB/s, DeliverFile %.0f MiB/s, curl -T %.0f MiB/s\n",
            label, round, MiBps(ours), MiBps(atomic), MiBps(theirs));
        bestOurs = std::min(bestOurs, ours);
        bestCurl = std::min(bestCurl, theirs);
    }
    // Small files: the fixed cost per file, in commands (each one round trip) and time.
    constexpr int kFiles = 200;
    const std::string small = server.scratch() + "/small.bin";
    ftptest::WriteFileBytes(small, std::string(1000, 'x'));
    ftp.SetProgressHandler(nullptr);
    const auto perFile = [&](auto&& send, double& ms, double& commands) {
        const size_t before = server.commands().size();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i) {
            if (!send("s" + std::to_string(i) + ".bin")) return false;
        }
        ms = Seconds(std::chrono::steady_clock::now() - start) * 1000 / kFiles;
        commands = static_cast<double>(server.commands().size() - before) / kFiles;
        return true;
    };
    double plainMs = 0, plainCommands = 0, atomicMs = 0, atomicCommands = 0;
    if (!perFile([&](const std::string& n) { return ftp.FTPUploadFile(small, n); }, plainMs,
                 plainCommands) ||
        !perFile(
            [&](const std::string& n) {
                return ftp.DeliverFile(small, n) == ftp::Client::Delivery::Delivered;
            },
            atomicMs, atomicCommands)) {
        std::fprintf(stderr, "small upload failed: %s\n", ftp.GetLastErrorMessage().c_str());
        return 1;
    }
    ftp.CloseConnection();
    std::printf(
        "%satomic delivery: %.0f MiB/s for 64 MiB (%.2f ms per MiB more than FTPUploadFile); "
        "1000-byte files: FTPUploadFile %.1f commands %.2f ms, DeliverFile %.1f commands "
        "%.2f ms per file (%.1f round trips, %.2f ms more)\n",
        label, MiBps(bestAtomic), (bestAtomic - bestOurs) * 1000 / 64, plainCommands, plainMs,
        atomicCommands, atomicMs, atomicCommands - plainCommands, atomicMs - plainMs);
    // The server (Python) is usually the bottleneck of both; the client's own CPU time
    // shows what the 255-byte chunking costs us.
    std::printf("%sclient CPU per upload: %.3f s, %.1f ns per chunk (a ceiling of %.0f MiB/s)\n",
                label, bestCpu, bestCpu * 1e9 / (kSize / 255.0), MiBps(bestCpu));
    std::printf(
        "%s64 MiB upload, best of %d: FTPUploadFile %.0f MiB/s (%.1f ns per 255-byte chunk), "
        "curl -T %.0f MiB/s, ratio %.0f%% (goal >= 75%%); %ld progress events per upload\n",
        label, kRounds, MiBps(bestOurs), bestOurs * 1e9 / (kSize / 255.0), MiBps(bestCurl),
        100.0 * bestCurl / bestOurs, eventsPerUpload);
    return 0;
}

}  // namespace

int main() {
    {
        ftptest::FtpServer plain;
        if (int status = Measure(plain, nullptr); status != 0) return status;
    }
    const std::string certDir = std::filesystem::temp_directory_path().string();
    const ftptest::TestCertificate cert =
        ftptest::MakeCertificate(certDir, "ftp-bench-" + std::to_string(getpid()));
    ftptest::FtpServerOptions options;
    options.args = {"--tls-cert", cert.serverPem, "--tls-required", "--tls-require-reuse"};
    ftptest::FtpServer tls(options);
    const int status = Measure(tls, &cert);
    for (const char* ext : {".key", ".csr", ".ext", ".crt", ".pem"}) {
        std::filesystem::remove(certDir + "/ftp-bench-" + std::to_string(getpid()) + ext);
    }
    return status;
}
