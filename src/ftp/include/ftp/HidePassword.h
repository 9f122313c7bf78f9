#pragma once
// The one rule that keeps the password out of every text that came from the server (a
// reply quoting a refused command, a file name), wherever it is shown afterwards.
#include <string>
#include <string_view>

namespace ftp {

// TEXT with every occurrence of PASSWORD replaced by "********", also where a mask and
// the bytes beside it would spell it again; TEXT unchanged when the password is empty.
// Never blocks.
std::string HidePassword(std::string_view text, std::string_view password);

}  // namespace ftp
