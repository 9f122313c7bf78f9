#pragma once
// A legacy 8-bit locale for the tests of the text conversions, on any machine that has
// localedef and the locale sources.
#include <string>

#include "support/ScopedEnv.h"

namespace testsupport {

// Compiles en_US.ISO-8859-1 into FOLDER (LOCPATH) and switches the process to it; the
// destructor gives back the locale and LOCPATH before it. Blocks while localedef runs
// (at most 60 s).
class Latin1Locale {
  public:
    explicit Latin1Locale(const std::string& folder);
    ~Latin1Locale();
    Latin1Locale(const Latin1Locale&) = delete;
    Latin1Locale& operator=(const Latin1Locale&) = delete;

    // False when this machine cannot build the locale: the test should skip.
    bool available() const { return available_; }
    // What localedef said when it is not available.
    const std::string& error() const { return error_; }

  private:
    std::string before_;
    ScopedEnv locpath_;
    bool available_ = false;
    std::string error_;
};

}  // namespace testsupport
