#pragma once
// A private temporary folder per test, so that suites can run in parallel.
#include <string>

namespace testsupport {

// A fresh folder BASE/PREFIX-XXXXXX (BASE empty: $TMPDIR, else /tmp), removed with
// everything in it by the destructor unless kept. The constructor throws
// std::runtime_error when it cannot be made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "ftpcourier-test", const std::string& base = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + NAME
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Leaves the folder in place for a look after a failed test.
    void Keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace testsupport
