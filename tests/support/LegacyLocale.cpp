#include "support/LegacyLocale.h"

#include <clocale>
#include <cstdlib>

#include "support/RunProcess.h"

namespace testsupport {

LegacyLocale::LegacyLocale(const std::string& folder, const std::string& language,
                           const std::string& charset)
    : before_(std::setlocale(LC_ALL, nullptr)), locpath_("LOCPATH", std::getenv("LOCPATH")) {
    const std::string name = language + "." + charset;
    error_ = RunProcess("/usr/bin/localedef", {"-i", language, "-f", charset, folder + "/" + name},
                        {}, std::chrono::seconds(60))
                 .err;
    locpath_.Set(folder.c_str());
    // localedef exits non-zero on mere warnings: whether the locale loads is what counts.
    available_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

LegacyLocale::~LegacyLocale() { std::setlocale(LC_ALL, before_.c_str()); }

}  // namespace testsupport
