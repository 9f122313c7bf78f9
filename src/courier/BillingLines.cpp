#include "BillingLines.h"

namespace courier {

BillingLine ParseBillingLine(std::string_view kept, std::size_t length) {
    BillingLine line;
    if (length > kMaxBillingLineBytes) {
        line.kind = BillingLineKind::TooLong;
    } else if (kept.find('\0') != std::string_view::npos) {
        line.kind = BillingLineKind::WithNul;
    } else if (const std::size_t comma = kept.find(',');
               // No byte of a multibyte character in a locale's character set is a comma.
               comma != std::string_view::npos &&
               kept.find(',', comma + 1) == std::string_view::npos) {
        line.kind = BillingLineKind::Pair;
        line.local = kept.substr(0, comma);
        line.remote = kept.substr(comma + 1);
    }
    return line;
}

std::size_t BillingLineReader::scan(std::string_view data, const std::function<void()>& ended) {
    std::size_t last = std::string_view::npos;
    std::size_t i = 0;
    if (skipLf_) {
        skipLf_ = false;
        if (!data.empty() && data[0] == '\n') last = i = 1;
    }
    while (i < data.size()) {
        const std::size_t cr = data.find('\r', i);
        const std::size_t stop = cr == std::string_view::npos ? data.size() : cr;
        keep(data.substr(i, stop - i));
        if (cr == std::string_view::npos) break;
        end(ended);
        i = cr + 1;
        if (i == data.size()) {
            skipLf_ = true;
        } else if (data[i] == '\n') {
            ++i;
        }
        last = i;
    }
    return last;
}

bool BillingLineReader::finish(const std::function<void()>& ended) {
    skipLf_ = false;
    if (length_ == 0) return false;
    end(ended);
    return true;
}

// Beyond kMaxBillingLineBytes only the length counts.
void BillingLineReader::keep(std::string_view part) {
    if (line_.size() <= kMaxBillingLineBytes)
        line_.append(part.substr(0, kMaxBillingLineBytes + 1 - line_.size()));
    length_ += part.size();
}

void BillingLineReader::end(const std::function<void()>& ended) {
    ended();
    line_.clear();
    length_ = 0;
}

}  // namespace courier
