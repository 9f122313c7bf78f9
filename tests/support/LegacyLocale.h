#pragma once
// A legacy 8-bit or multibyte locale for the tests of the text conversions, on any machine
// that has localedef and the locale sources.
#include <string>

#include "support/ScopedEnv.h"

namespace testsupport {

// Compiles LANGUAGE.CHARSET (e.g. en_US, ISO-8859-1) into FOLDER, an existing folder, finds
// it through LOCPATH and switches the process to it; the destructor gives back the locale
// and LOCPATH before it. Blocks while localedef runs (at most 60 s).
class LegacyLocale {
  public:
    LegacyLocale(const std::string& folder, const std::string& language,
                 const std::string& charset);
    ~LegacyLocale();
    LegacyLocale(const LegacyLocale&) = delete;
    LegacyLocale& operator=(const LegacyLocale&) = delete;

    // False when this machine cannot build the locale: the test should skip.
    bool available() const { return available_; }
    // What localedef said (its warnings, or why it failed).
    const std::string& error() const { return error_; }

  private:
    std::string before_;
    ScopedEnv locpath_;
    bool available_ = false;
    std::string error_;
};

}  // namespace testsupport
