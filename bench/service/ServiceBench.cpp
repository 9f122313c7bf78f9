// Benchmarks of the core (figures, not tests):
//   upload    the whole upload path (tick, progress handler, store, two yields a chunk) for a
//             64 MiB file, against curl -T and against the design's own limit (the same
//             chunks with two event-processing calls each and nothing else);
//   import    a billing file of 10,000 lines, one of 1,000,000 lines (time and the growth
//             of peak memory during the pass), and draining a queue of 100 small files;
//   idle      CPU and memory of the real program while connected, over 60 s
//             (FTPCOURIER_BENCH_IDLE_SECONDS to change it).
// With no argument all three run, and the upload path runs a second time in a child with
// Qt's own Unix event dispatcher (QT_NO_GLIB=1) to compare the dispatchers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CourierSandbox.h"
#include "FtpServer.h"
#include "courier/BillingImport.h"
#include "courier/ConnectionManager.h"
#include "courier/Courier.h"
#include "courier/FlagPoll.h"
#include "courier/RunContext.h"
#include "courier/UploadCycle.h"
#include "ftp/Client.h"
#include "store/Keys.h"
#include "store/QueueDb.h"
#include "store/SettingsStore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kUploadBytes = 64u << 20;
constexpr int kRepeats = 3;

double TimeIt(const std::function<void()>& f) {
    const auto start = Steady::now();
    f();
    return Seconds(Steady::now() - start).count();
}

// Best of kRepeats runs, in seconds.
double Best(const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < kRepeats; ++i) best = std::min(best, TimeIt(f));
    return best;
}

double MBps(double seconds) { return kUploadBytes / seconds / 1e6; }

std::string Dispatcher() { return QAbstractEventDispatcher::instance()->metaObject()->className(); }

// A "Vm...:" figure of this process's /proc status, in KiB.
long ProcessKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

int SpawnAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ConnectSandbox(couriertest::CourierSandbox& box, const ftptest::FtpServer& server) {
    box.UseServer("127.0.0.1", server.user(), server.password(), server.port());
    box.courier->connection().attempt();
    if (!box.courier->connection().connected())
        throw std::runtime_error("cannot connect to the benchmark server");
}

void BenchUpload(bool withReferences) {
    couriertest::CourierSandbox box;
    ftptest::FtpServer server;
    const std::string local = box.localDir + "big.bin";
    {
        std::string data(kUploadBytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
        ftptest::WriteFileBytes(local, data);
    }
    ConnectSandbox(box, server);

    // The design's limit: the same 255-byte chunks, two event-processing calls each.
    ftp::Client bare;
    bare.SetModePassive();
    bare.SetTransferBinary();
    bare.SetYieldHook([] { QCoreApplication::processEvents(); });
    bare.SetProgressHandler([](int64_t&, int64_t&) { QCoreApplication::processEvents(); });
    if (!bare.OpenConnection("127.0.0.1", server.user(), server.password(), server.port()))
        throw std::runtime_error(bare.GetLastErrorMessage());
    const double limit = Best([&] { bare.FTPUploadFile(local, "limit.bin"); });
    bare.CloseConnection();

    const double whole = Best([&] {
        store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedLocal, local);
        store::WriteSetting(keys::kConfigApp, keys::kConfigSection, keys::kNamedRemoteWrite,
                            "whole.bin");
        box.courier->upload().tick();
    });
    if (fs::file_size(server.root() + "/whole.bin") != kUploadBytes)
        throw std::runtime_error("the whole path did not send the file");

    std::printf("upload path, 64 MiB, dispatcher %s\n", Dispatcher().c_str());
    std::printf("  design's limit (chunks + 2 yields): %8.1f MB/s\n", MBps(limit));
    std::printf("  whole upload path (upload tick):    %8.1f MB/s  = %.0f%% of the limit\n",
                MBps(whole), 100 * limit / whole);
    if (!withReferences) return;

    const std::string config = box.tempDir + "/curl.cfg";
    std::ofstream(config) << "user = \"" << server.user() << ":" << server.password() << "\"\n";
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/curl.bin";
    const double curl = Best([&] {
        SpawnAndWait({"/usr/bin/curl", "-sS", "-K", config, "-T", local, url});
    });
    std::printf("  curl -T:                            %8.1f MB/s  (whole path = %.0f%% of curl)\n",
                MBps(curl), 100 * curl / whole);
}

void BenchImport() {
    {
        couriertest::CourierSandbox box;
        std::string billing;
        for (int i = 0; i < 10000; ++i)
            billing += "/var/rec/2026/call" + std::to_string(i) + ".wav,call" + std::to_string(i) +
                       ".wav\r\n";
        ftptest::WriteFileBytes(box.appDir + "CallBill.txt", billing);
        const double importTick = TimeIt([&] { box.courier->billing().tick(); });
        std::printf("billing import, 10,000 lines: one tick %.0f ms\n", importTick * 1000);
    }
    {
        couriertest::CourierSandbox box;
        constexpr int kLines = 1000000;
        std::size_t bytes = 0;
        {
            std::ofstream out(box.appDir + "CallBill.txt", std::ios::binary);
            for (int i = 0; i < kLines; ++i) {
                const std::string n = std::to_string(i);
                out << "/var/rec/2026/call" << n << ".wav,call" << n << ".wav\r\n";
                bytes += 33 + 2 * n.size();
            }
        }
        const long before = ProcessKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const double importTick = TimeIt([&] { box.courier->billing().tick(); });
        const long peak = ProcessKiB("VmHWM:");
        const std::size_t rows = box.courier->queue()->rows().size();
        std::printf(
            "billing import, 1,000,000 lines (%.1f MB): one tick %.2f s, %zu rows, peak memory "
            "+%ld KiB over the %ld KiB before\n",
            bytes / 1e6, importTick, rows, peak - before, before);
    }
    {
        // The import as the timer runs it: slices, each followed by a turn of the event loop.
        couriertest::CourierSandbox box;
        std::string billing;
        for (int i = 0; i < 100000; ++i)
            billing += "/var/rec/2026/call" + std::to_string(i) + ".wav,call" + std::to_string(i) +
                       ".wav\r\n";
        ftptest::WriteFileBytes(box.appDir + "CallBill.txt", billing);
        courier::BillingImport& import = box.courier->billing();
        import.start();
        int slices = 0;
        double longest = 0;
        const double whole = TimeIt([&] {
            do {
                longest = std::max(longest, TimeIt([&] { import.slice(); }));
                ++slices;
                QCoreApplication::processEvents();  // what the window gets between slices
            } while (import.sliceQueued());
        });
        import.stop();
        std::printf(
            "billing import, 100,000 lines in slices: %.2f s in %d slices, longest %.1f ms, "
            "%zu rows\n",
            whole, slices, longest * 1000, box.courier->queue()->rows().size());
    }
    couriertest::CourierSandbox drainBox;
    ftptest::FtpServer server;
    ConnectSandbox(drainBox, server);
    for (int i = 0; i < 100; ++i) {
        const std::string file = drainBox.localDir + "f" + std::to_string(i);
        ftptest::WriteFileBytes(file, std::string(2000, 'x'));
        drainBox.courier->queue()->append(store::QueueRow{file, "f" + std::to_string(i)});
    }
    const double drain = TimeIt([&] {
        for (int i = 0; i < 100; ++i) drainBox.courier->upload().tick();
    });
    std::printf(
        "queue drain, 100 files of 2 kB: %.1f ms a file beyond the one-file-a-second tick "
        "(100 files: %.0f s of ticks + %.2f s)\n",
        drain * 10, 100.0, drain);
}

long ProcessCpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return utime + stime;
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BenchIdle(const char* program) {
    couriertest::CourierSandbox box;
    ftptest::FtpServer server;
    fs::copy_file(program, box.appDir + "ftpcourier");
    box.UseServer("127.0.0.1", server.user(), server.password(), server.port());
    for (auto [key, value] :
         {std::pair{keys::kServer, "127.0.0.1"}, std::pair{keys::kUser, server.user().c_str()},
          std::pair{keys::kPassword, server.password().c_str()},
          std::pair{keys::kAutoConnect, "Y"}})
        store::WriteSetting(keys::kConfigApp, keys::kConfigSection, key, value);
    box.courier.reset();  // the program opens the queue itself

    const std::string exe = box.appDir + "ftpcourier";
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, environ) != 0)
        throw std::runtime_error("cannot start " + exe);
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    while (store::ReadSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kConnectionState, "") !=
           keys::kTrue) {
        if (Steady::now() > deadline) throw std::runtime_error("the program did not connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const char* env = std::getenv("FTPCOURIER_BENCH_IDLE_SECONDS");
    const int seconds = env ? std::atoi(env) : 60;
    const long before = ProcessCpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured idle time
    const long used = ProcessCpuTicks(pid) - before;
    const double percent = 100.0 * used / sysconf(_SC_CLK_TCK) / seconds;
    std::printf("idle while connected, %d s: CPU %.3f%% of one core, resident %ld KiB\n", seconds,
                percent, ResidentKiB(pid));
    store::WriteSetting(keys::kFlagsApp, keys::kFlagsSection, keys::kRunning, keys::kFalse);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // lines in order with the child's
    const std::string mode = argc > 1 ? argv[1] : "all";
    try {
        if (mode == "upload" || mode == "all") BenchUpload(true);
        if (mode == "all") {
            setenv("QT_NO_GLIB", "1", 1);
            SpawnAndWait({"/proc/self/exe", "upload-dispatcher"});
            unsetenv("QT_NO_GLIB");
        }
        if (mode == "upload-dispatcher") BenchUpload(false);
        if (mode == "import" || mode == "all") BenchImport();
        if (mode == "idle" || mode == "all") BenchIdle(FTPCOURIER_BIN);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
