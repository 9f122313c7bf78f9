#pragma once
// Server replies as the messages quote them. Pure, never block.
#include <string>

namespace ftp {

// TEXT without the line ends at its end (a message adds its own).
inline std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace ftp
