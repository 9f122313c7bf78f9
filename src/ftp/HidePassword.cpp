#include "ftp/HidePassword.h"

#include <algorithm>

namespace ftp {

std::string HidePassword(std::string_view text, std::string_view password) {
    std::string out(text);
    if (password.empty()) return out;
    // A mask can complete the password with the bytes before or after it ("a**" in
    // "aa**"): search again from the first place where such a new one could begin. Each
    // pass masks at least one byte that is no '*', so this ends; a password of '*' alone
    // cannot be told from the mask, and is masked once.
    const bool onlyStars = password.find_first_not_of('*') == std::string_view::npos;
    for (size_t at = out.find(password); at != std::string::npos;) {
        out.replace(at, password.size(), "********");
        at = out.find(password, onlyStars ? at + 8 : at - std::min(at, password.size() - 1));
    }
    return out;
}

}  // namespace ftp
