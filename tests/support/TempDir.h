#pragma once
// A private temporary folder per test, so that suites can run in parallel.
#include <string>

namespace testsupport {

// A fresh folder $TMPDIR/PREFIX-XXXXXX (or under /tmp), removed with everything in it by
// the destructor. The constructor throws std::runtime_error when it cannot be made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "ftpcourier-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + NAME
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace testsupport
