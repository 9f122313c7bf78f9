#pragma once
// A program of this build run to its end, its output captured.
#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;  // -1 when it was killed or timed out
    std::string out, err;
};

// Runs PROGRAM with ARGS (argv[1...]), STDIN as its input, the test's environment, in
// folder CWD (empty: the test's own), and waits at most TIMEOUT (then kills it). Blocks.
// Throws std::runtime_error when it cannot start.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::string& cwd = {});

// The ftpcourier-ctl binary of this build.
const char* CtlPath();

}  // namespace testsupport
