#include "support/Latin1Locale.h"

#include <clocale>
#include <cstdlib>

#include "support/RunProcess.h"

namespace testsupport {

Latin1Locale::Latin1Locale(const std::string& folder)
    : before_(std::setlocale(LC_ALL, nullptr)), locpath_("LOCPATH", std::getenv("LOCPATH")) {
    const ProcessResult made = RunProcess(
        "/usr/bin/localedef", {"-i", "en_US", "-f", "ISO-8859-1", folder + "/en_US.ISO-8859-1"}, {},
        std::chrono::seconds(60));
    locpath_.Set(folder.c_str());
    error_ = made.err;
    available_ = made.exitCode == 0 && std::setlocale(LC_ALL, "en_US.ISO-8859-1") != nullptr;
}

Latin1Locale::~Latin1Locale() { std::setlocale(LC_ALL, before_.c_str()); }

}  // namespace testsupport
