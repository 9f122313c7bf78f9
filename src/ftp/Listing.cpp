#include "Listing.h"

#include <algorithm>
#include <memory>
#include <string>

#include "Session.h"
#include "Timeouts.h"

namespace ftp {
namespace {

constexpr size_t kMaxListing = 64u * 1024 * 1024;

// Reads the whole data connection into OUT.
Result ReadAll(net::Stream& data, std::string& out) {
    const int dataMs = GetTimeouts().dataMs;
    char buf[16 * 1024];
    for (;;) {
        size_t got = 0;
        net::IoStatus s = data.receiveSome(buf, sizeof buf, dataMs, got);
        if (s == net::IoStatus::Closed && got == 0) return Result::Success();
        if (s == net::IoStatus::Truncated) {
            return Result::Failure(ErrorKind::TlsData,
                                   "data connection: the listing ended without the TLS close");
        }
        if (s != net::IoStatus::Ok) return ResultOf(s);
        out.append(buf, got);
        if (out.size() > kMaxListing) return Result::Failure(ErrorKind::BadReply);
    }
}

// Runs one listing command and parses its lines into ENTRIES.
Result List(ControlConnection& control, const std::string& folder, bool mlsd, int64_t now,
            std::vector<ListEntry>& entries) {
    std::string command = mlsd ? "MLSD" : "LIST";
    if (!folder.empty()) command += " " + folder;
    std::unique_ptr<net::Stream> data;
    bool completed = false;
    if (Result result = control.openData(command, data, completed); !result.ok()) return result;
    std::string text;
    if (!completed) {
        Result read = ReadAll(*data, text);
        data->close();
        Reply r;
        Result reply = control.readReply(r, GetTimeouts().replyMs);
        if (!read.ok()) return read;
        if (!reply.ok()) return reply;
        if (r.code / 100 != 2) return Result::Refused(r.code, r.text);
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ListEntry e;
        if (mlsd ? ParseMlsdLine(line, e) : ParseListLine(line, now, e)) {
            entries.push_back(std::move(e));
        }
        start = nl + 1;
    }
    return Result::Success();
}

// Splits a pattern into its folder and the name mask within it.
void SplitPattern(std::string_view pattern, std::string& folder, std::string& mask) {
    const size_t slash = pattern.rfind('/');
    const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    folder.assign(pattern.data(), nameStart == 0 ? 0 : std::max<size_t>(slash, 1));
    mask.assign(pattern.data() + nameStart, pattern.size() - nameStart);
    if (mask.empty() || mask == "*.*") mask.assign(1, '*');
}

}  // namespace

Result Listing::fetch(Session& session, std::string_view pattern, int64_t nowSeconds) {
    entries_.clear();
    if (Result result = session.prepare({pattern}); !result.ok()) return result;
    ControlConnection& control = session.control_;
    std::string folder, mask;
    SplitPattern(pattern, folder, mask);
    std::vector<ListEntry> all;
    Result result = List(control, folder, control.hasMlsd(), nowSeconds, all);
    if (result.refused() && control.hasMlsd() && result.replyCode() / 10 == 50) {
        control.dropMlsd();  // offered but refused: this server gets LIST from now on
        all.clear();
        result = List(control, folder, false, nowSeconds, all);
    }
    if (!result.ok()) return result;
    for (auto& e : all) {
        if (WildcardMatch(mask, e.name)) entries_.push_back(std::move(e));
    }
    return Result::Success();
}

}  // namespace ftp
