#pragma once
// Helpers of the store tests: a private temporary folder per test and a way to run the
// real ftpcourier-ctl binary.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace storetest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + NAME
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when it was killed or timed out
    std::string out, err;
};

// Runs PROGRAM with ARGS (argv[1...]), STDIN as its input, the test's environment, in
// folder CWD (empty: the test's own), and waits at most TIMEOUT (then kills it). Throws
// std::runtime_error when it cannot start.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::string& cwd = {});

// What another process sees in the settings file FILE: the value of the key, or nullopt.
// Reads through a connection of its own.
std::optional<std::string> PeekSetting(const std::string& file, const std::string& application,
                                       const std::string& section, const std::string& key);

// Runs SQL on FILE through a connection of its own (creating the file); throws on error.
void ExecSql(const std::string& file, const std::string& sql);

// The local time YEAR-MONTH-DAY HOUR:MINUTE:SECOND as a point of the program's clock.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                int second);

// The ftpcourier-ctl binary of this build.
const char* CtlPath();

}  // namespace storetest
