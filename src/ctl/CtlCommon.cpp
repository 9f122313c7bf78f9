#include "CtlCommon.h"

#include <cstdio>

#include "store/AppPath.h"
#include "store/InstanceLock.h"
#include "store/Keys.h"
#include "store/Text.h"

namespace ctl {

void ExpectArgs(const Args& args, std::size_t min, std::size_t max, std::string_view synopsis) {
    if (args.size() < min || args.size() > max) {
        throw UsageError("usage: ftpcourier-ctl " + std::string(synopsis));
    }
}

void PrintLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

store::SettingsStore& ConfiguredStore() { return store::Settings(); }

namespace {

// Length of the UTF-8 sequence at TEXT[i], 0 when it is not a valid one.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t n = SequenceLength(text, i);
        // No overlong forms, no surrogates, nothing above U+10FFFF: what JSON readers take.
        const auto second = n > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) ||
            (c == 0xf0 && second < 0x90) || (c == 0xf4 && second > 0x8f)) {
            n = 0;
        }
        if (n == 0) {
            out += "\\ufffd";  // a byte that is no UTF-8
            ++i;
        } else if (c == 0xc2 && second <= 0x9f) {
            // U+0080..U+009F, the C1 controls: escaped like the C0 ones, for a terminal's sake.
            out += "\\u00";
            out += kHex[second >> 4];
            out += kHex[second & 0xf];
            i += n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::add(std::string_view name, std::string_view text) {
    return addRaw(name, JsonString(text));
}

JsonObject& JsonObject::add(std::string_view name, int64_t number) {
    return addRaw(name, std::to_string(number));
}

JsonObject& JsonObject::add(std::string_view name, bool value) {
    return addRaw(name, value ? "true" : "false");
}

JsonObject& JsonObject::addNull(std::string_view name) { return addRaw(name, "null"); }

JsonObject& JsonObject::addRaw(std::string_view name, std::string_view json) {
    text_ += text_.empty() ? "{" : ",";
    text_ += JsonString(name);
    text_ += ':';
    text_ += json;
    return *this;
}

std::string JsonObject::text() const { return text_.empty() ? "{}" : text_ + "}"; }

bool TakeFlag(Args& args, std::string_view flag) {
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it == flag) {
            args.erase(it);
            return true;
        }
    }
    return false;
}

std::string DefaultAppFolder() { return store::ApplicationFolder(store::ExecutableFolder()); }

std::string QueueFileIn(const std::string& dir) {
    return dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "FTPmdb.Data";
}

int RunningProgram() { return store::InstanceLock::RunningInstance(ConfiguredStore().Path()); }

bool IsPasswordKey(std::string_view key) { return store::EqualsNoCase(key, keys::kPassword); }

}  // namespace ctl
