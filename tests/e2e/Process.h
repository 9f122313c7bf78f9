#pragma once
// Child processes for the end-to-end tests: a command run to its end with its output
// captured, and a long-running program watched until it exits. Children inherit the
// test's environment.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
    int status = -1;  // exit status; -1 when killed or timed out
    std::string out, err;
};

// Runs ARGV with INPUT on its stdin and waits at most TIMEOUT (then kills it).
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program in the background; its stdout and stderr go to OUTPUTFILE. The destructor
// kills it if it is still running.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& outputFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits up to TIMEOUT for the exit; true with STATUS set (-1 for a signal) when it ended.
    bool WaitExit(std::chrono::milliseconds timeout, int& status);
    bool Running();
    // Sends SIGNAL to the program; false when it has already been waited for.
    bool Signal(int signal);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Polls PRED every 20 ms until it holds or TIMEOUT passes; returns its last value.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        struct timespec ts {
            0, 20'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

}  // namespace e2e
