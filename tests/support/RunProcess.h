#pragma once
// Child processes of the tests: a program run to its end with its output captured, and a
// long-running one watched until it exits. Children inherit the test's environment.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;  // -1 when it was killed or timed out
    std::string out, err;
};

// Runs PROGRAM with ARGS (argv[1...]), STDIN as its input, in folder CWD (empty: the
// test's own), and waits at most TIMEOUT (then kills it). Blocks. Throws
// std::runtime_error when it cannot start.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::string& cwd = {});

// A program in the background (ARGV[0] is its path); its stdout and stderr go to
// OUTPUTFILE. The destructor kills it if it is still running.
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

// The ftpcourier-ctl binary of this build.
const char* CtlPath();

}  // namespace testsupport
