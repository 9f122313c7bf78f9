// The billing file's lines as the import reads them, in pieces the input chooses. Whatever
// the pieces, the lines, their kinds and the offsets committed after them must be those
// of the whole file read at once: a line ends at CR or CR LF (LF alone is a character);
// over 64 KiB it is refused, with a NUL byte too; exactly one comma makes a pair.
// In the input, 0xFF N B stands for N KiB of byte B (0xFF 0 for 0xFF itself), so that
// short inputs reach the length limit; the file is cut at 136 KiB.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "courier/BillingLines.h"

namespace {

std::string Expand(const std::string& in) {
    constexpr size_t kMaxFile = 136 * 1024;  // room for two lines over the limit
    std::string out;
    for (size_t i = 0; i < in.size() && out.size() < kMaxFile; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c != 0xff || i + 1 >= in.size()) {
            out += in[i];
        } else if (in[i + 1] == 0) {
            out += in[i++];
        } else if (i + 2 < in.size()) {
            out.append(static_cast<unsigned char>(in[i + 1]) * size_t{1024}, in[i + 2]);
            i += 2;
        }
    }
    if (out.size() > kMaxFile) out.resize(kMaxFile);
    return out;
}

struct Line {
    std::string kept;
    size_t length;
};

courier::BillingLineKind Kind(const std::string& line) {
    if (line.size() > courier::kMaxBillingLineBytes) return courier::BillingLineKind::TooLong;
    if (line.find('\0') != std::string::npos) return courier::BillingLineKind::WithNul;
    const size_t commas = std::count(line.begin(), line.end(), ',');
    return commas == 1 ? courier::BillingLineKind::Pair : courier::BillingLineKind::Skipped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> pieces(in.ConsumeIntegralInRange<size_t>(1, 8));
    for (auto& p : pieces) p = in.ConsumeIntegralInRange<size_t>(1, 70000);
    const bool settled = in.ConsumeBool();
    const std::string file = Expand(in.ConsumeRemainingBytesAsString());

    // The whole file at once.
    std::vector<std::string> want;
    std::vector<size_t> ends;  // offsets just past a line's CR, and past its LF
    size_t i = 0;
    for (;;) {
        const size_t cr = file.find('\r', i);
        if (cr == std::string::npos) {
            if (settled && i < file.size()) want.push_back(file.substr(i));
            break;
        }
        want.push_back(file.substr(i, cr - i));
        ends.push_back(cr + 1);
        i = cr + 1;
        if (i < file.size() && file[i] == '\n') ends.push_back(++i);
    }

    // In pieces.
    courier::BillingLineReader reader;
    std::vector<Line> got;
    auto ended = [&] {
        const courier::BillingLine parsed =
            courier::ParseBillingLine(reader.line(), reader.length());
        const std::string kept(reader.line());
        if (got.size() >= want.size()) std::abort();
        const std::string& line = want[got.size()];
        if (reader.length() != line.size() ||
            kept != line.substr(0, courier::kMaxBillingLineBytes + 1) ||
            parsed.kind != Kind(line)) {
            std::abort();
        }
        if (parsed.kind == courier::BillingLineKind::Pair &&
            std::string(parsed.local) + "," + std::string(parsed.remote) != line) {
            std::abort();
        }
        got.push_back({kept, reader.length()});
    };
    size_t pos = 0, piece = 0, end = 0;
    while (pos < file.size()) {
        // The input's pieces for the first 2048 reads, then 64 KiB ones: a long file read
        // byte by byte would slow the run down without reaching anything new.
        const size_t want = piece < 2048 ? pieces[piece % pieces.size()] : 64 * 1024;
        ++piece;
        const size_t n = std::min(want, file.size() - pos);
        const size_t next = reader.scan(std::string_view(file).substr(pos, n), ended);
        // The last line end inside this piece, as an offset in it.
        size_t last = std::string::npos;
        for (; end < ends.size() && ends[end] <= pos + n; ++end) last = ends[end] - pos;
        if (next != last) std::abort();
        pos += n;
    }
    if (settled) reader.finish(ended);
    if (got.size() != want.size()) std::abort();
    return 0;
}
