#include "ctl/CtlCommon.h"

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

SettingsStore& ConfiguredStore() { return Settings(); }

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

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

std::string EscapeControls(std::string_view text, bool escapeTabs) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && (c != '\t' || escapeTabs)) || c == 0x7f) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = SequenceLength(text, i);
        if (n == 0) {
            // A lone byte: 0x80..0x9f are the C1 controls to an 8-bit terminal.
            if (c <= 0x9f) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xc2 && second <= 0x9f) {  // U+0080..U+009F
            AppendEscaped(out, c);
            AppendEscaped(out, second);
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string DefaultAppFolder() { return ApplicationFolder(ExecutableFolder()); }

std::string QueueFileIn(const std::string& dir) {
    return dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "FTPmdb.Data";
}

int RunningProgram() { return InstanceLock::RunningInstance(ConfiguredStore().Path()); }

bool IsPasswordKey(std::string_view key) { return EqualsNoCase(key, keys::kPassword); }

}  // namespace ctl
