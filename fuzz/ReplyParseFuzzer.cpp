// The data port of a 229 (EPSV) or 227 (PASV) reply and the folder of a 257. Any bytes
// are handled; a reply in the usual form, built from the input around junk, must give
// back exactly the port or the folder it was built from, and a port is never 0.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "ftp/ReplyParse.h"

namespace {

// Bytes that cannot start the parenthesised part, to stand before it.
std::string Junk(FuzzedDataProvider& in, const char* avoid) {
    std::string s = in.ConsumeRandomLengthString(40);
    for (auto& c : s) {
        if (std::string(avoid).find(c) != std::string::npos || c == '\0') c = 'x';
    }
    return s;
}

void RawText(const std::string& text) {
    uint16_t port = 0;
    if (ftp::ParseEpsv(text, port) && port == 0) std::abort();
    port = 0;
    if (ftp::ParsePasv(text, port) && port == 0) std::abort();
    std::string path;
    if (ftp::QuotedPath(text, path) && path.size() + 2 > text.size()) std::abort();
}

void Epsv(FuzzedDataProvider& in) {
    const char d = static_cast<char>(in.ConsumeIntegralInRange<int>(33, 126));
    const unsigned value = in.ConsumeIntegralInRange<unsigned>(0, 70000);
    const std::string text = "229 " + Junk(in, "(") + "(" + std::string(3, d) +
                             std::to_string(value) + d + ")" + Junk(in, "") + "\r\n";
    uint16_t port = 0;
    const bool ok = ftp::ParseEpsv(text, port);
    const bool want = value >= 1 && value <= 65535 && !(d >= '0' && d <= '9');
    if (ok != want || (ok && port != value)) std::abort();
}

void Pasv(FuzzedDataProvider& in) {
    // Mostly near the byte range, sometimes far beyond what 32 bits hold.
    uint64_t v[6];
    for (auto& x : v) {
        x = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 300)
                             : in.ConsumeIntegral<uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
    }
    std::string numbers;
    for (int i = 0; i < 6; ++i) numbers += (i ? "," : "") + std::to_string(v[i]);
    const std::string text =
        "227 " + Junk(in, "0123456789") + "(" + numbers + ")" + Junk(in, "") + "\r\n";
    uint16_t port = 0;
    const bool ok = ftp::ParsePasv(text, port);
    const bool want = v[4] <= 255 && v[5] <= 255 && (v[4] | v[5]) != 0;
    if (ok != want || (ok && port != v[4] * 256 + v[5])) std::abort();
}

void Quoted(FuzzedDataProvider& in) {
    const std::string folder = in.ConsumeRandomLengthString(200);
    std::string quoted;
    for (char c : folder) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    // The commentary after the folder starts with a space, as servers send it.
    const std::string text =
        "257 " + Junk(in, "\"") + "\"" + quoted + "\" " + Junk(in, "") + "\r\n";
    std::string path;
    if (!ftp::QuotedPath(text, path) || path != folder) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            RawText(in.ConsumeRemainingBytesAsString());
            break;
        case 1:
            Epsv(in);
            break;
        case 2:
            Pasv(in);
            break;
        default:
            Quoted(in);
            break;
    }
    return 0;
}
