// The program's SFTP client alone, through the transfer seam: delivers every file named on
// the command line (atomic delivery: partial name, size check, rename) over SESSIONS
// sessions to HOST:PORT, logged in with the key IDENTITY, and prints "FILES SECONDS" from the
// first delivery after the logins to the last arrival. Each session takes every SESSIONS-th
// file, as the program's workers share a backlog; no bookkeeping of the program's own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transfer/Session.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: sftp_backlog_driver HOST PORT USER IDENTITY SESSIONS FILE...\n");
        return 2;
    }
    transfer::SessionConfig config;
    config.server = argv[1];
    config.port = static_cast<uint16_t>(std::atoi(argv[2]));
    config.user = argv[3];
    config.identityFile = argv[4];
    const int sessions = std::max(1, std::atoi(argv[5]));
    std::vector<std::unique_ptr<transfer::Session>> open;
    for (int i = 0; i < sessions; ++i) {
        open.push_back(transfer::MakeSession(store::Protocol::Sftp));
        if (!open.back()->OpenConnection(config) || !open.back()->EnterFolder({})) {
            std::fprintf(stderr, "connect: %s\n", open.back()->GetLastErrorMessage().c_str());
            return 1;
        }
    }
    std::vector<int> failed(static_cast<size_t>(sessions), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 6 + s; i < argc; i += sessions) {
                const std::string local = argv[i];
                const std::string remote = local.substr(local.rfind('/') + 1);
                if (open[static_cast<size_t>(s)]->DeliverFile(local, remote) !=
                    transfer::Delivery::Delivered) {
                    std::fprintf(stderr, "%s: %s\n", remote.c_str(),
                                 open[static_cast<size_t>(s)]->GetLastErrorMessage().c_str());
                    failed[static_cast<size_t>(s)] = 1;
                    return;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& session : open) session->CloseConnection();
    for (const int f : failed) {
        if (f) return 1;
    }
    std::printf("%d %.4f\n", argc - 6, seconds);
    return 0;
}
