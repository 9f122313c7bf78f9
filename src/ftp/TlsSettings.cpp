#include "ftp/TlsSettings.h"

#include <cctype>

namespace ftp {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<TlsMode> ParseTlsMode(std::string_view text) {
    if (text.empty()) return TlsMode::Auto;
    for (TlsMode mode : {TlsMode::Off, TlsMode::Auto, TlsMode::Require, TlsMode::Implicit}) {
        if (EqualsIgnoringCase(text, TlsModeName(mode))) return mode;
    }
    return std::nullopt;
}

const char* TlsModeName(TlsMode mode) {
    switch (mode) {
        case TlsMode::Off:
            return "Off";
        case TlsMode::Auto:
            return "Auto";
        case TlsMode::Require:
            return "Require";
        case TlsMode::Implicit:
            return "Implicit";
    }
    return "Auto";
}

std::string NormalizeFingerprint(std::string_view text) {
    std::string hex;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex.size() == 64 ? hex : std::string();
}

std::string ColonFingerprint(std::string_view fingerprint) {
    std::string text;
    for (size_t i = 0; i < fingerprint.size(); i += 2) {
        if (i) text += ':';
        text += fingerprint.substr(i, 2);
    }
    return text;
}

}  // namespace ftp
