#include "ftp/HidePassword.h"

namespace ftp {

std::string HidePassword(std::string_view text, std::string_view password) {
    std::string out(text);
    if (password.empty()) return out;
    for (size_t at = out.find(password); at != std::string::npos; at = out.find(password, at + 8)) {
        out.replace(at, password.size(), "********");
    }
    return out;
}

}  // namespace ftp
