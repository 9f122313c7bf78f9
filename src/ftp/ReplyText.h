#pragma once
// Server replies as the messages quote them. Pure, never block.
#include <string>
#include <utility>

namespace ftp {

// TEXT without the line ends at its end (a message adds its own).
inline std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A reply on one line, without its last line end, for a detail text.
inline std::string ReplyDetail(std::string text) {
    text = WithoutLineEnd(std::move(text));
    for (auto& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

}  // namespace ftp
