#pragma once
// An environment variable changed for one scope.
#include <optional>
#include <string>

namespace testsupport {

// Sets NAME to VALUE (nullptr unsets it) and gives it back its earlier value, or unsets it
// again, in the destructor. Not thread-safe, like setenv itself.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes the value again within the scope (nullptr unsets it).
    void Set(const char* value) const;

  private:
    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace testsupport
