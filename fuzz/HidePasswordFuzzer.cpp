// ftp::HidePassword: whatever the text and the password, the password never survives in
// what is shown. (A password made only of '*' cannot be told from the mask itself.)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "ftp/HidePassword.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string password = in.ConsumeRandomLengthString(64);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string shown = ftp::HidePassword(text, password);
    if (password.empty() || text.find(password) == std::string::npos) {
        if (shown != text) std::abort();  // nothing to hide: nothing may change
        return 0;
    }
    const bool onlyStars = password.find_first_not_of('*') == std::string::npos;
    if (!onlyStars && shown.find(password) != std::string::npos) std::abort();
    if (shown.find("********") == std::string::npos) std::abort();
    return 0;
}
