// The billing file's lines as the import reads them: the same lines, kinds and committed
// offsets whatever pieces the file is read in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "courier/BillingLines.h"

namespace {

struct Read {
    std::vector<std::string> lines;  // "KIND:LOCAL|REMOTE" or "KIND:LENGTH"
    std::vector<size_t> next;        // what scan() returned for each piece
};

Read ReadInPieces(const std::string& file, size_t piece, bool settled) {
    courier::BillingLineReader reader;
    Read out;
    auto ended = [&] {
        const courier::BillingLine line = courier::ParseBillingLine(reader.line(), reader.length());
        switch (line.kind) {
            case courier::BillingLineKind::Pair:
                out.lines.push_back("pair:" + std::string(line.local) + "|" +
                                    std::string(line.remote));
                break;
            case courier::BillingLineKind::Skipped:
                out.lines.push_back("skipped:" + std::to_string(reader.length()));
                break;
            case courier::BillingLineKind::TooLong:
                out.lines.push_back("too long:" + std::to_string(reader.length()));
                break;
            case courier::BillingLineKind::WithNul:
                out.lines.push_back("nul:" + std::to_string(reader.length()));
                break;
        }
    };
    for (size_t at = 0; at < file.size(); at += piece) {
        out.next.push_back(reader.scan(std::string_view(file).substr(at, piece), ended));
    }
    if (settled) reader.finish(ended);
    return out;
}

TEST(BillingLines, SameLinesWhateverThePieces) {
    constexpr size_t npos = std::string_view::npos;
    const std::string limit(courier::kMaxBillingLineBytes - 2, 'p');
    struct Row {
        const char* what;
        std::string file;
        bool settled;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"CR, CRLF and a last line without its end",
         "/r/a.wav,a.wav\r/r/b.wav,b.wav\r\n/r/c,c",
         true,
         {"pair:/r/a.wav|a.wav", "pair:/r/b.wav|b.wav", "pair:/r/c|c"}},
        {"an unsettled last line waits", "/r/a,a\r\n/r/b,b", false, {"pair:/r/a|a"}},
        {"LF alone is a character, nothing trimmed",
         " /r/a\nb , x \r",
         false,
         {"pair: /r/a\nb | x "}},
        {"no comma, two commas, empty lines",
         "none\ra,b,c\r\r\n\r",
         false,
         {"skipped:4", "skipped:5", "skipped:0", "skipped:0"}},
        {"a NUL byte", std::string("/r/a\0b,x\r", 9), false, {"nul:8"}},
        {"the length limit and one past it",
         limit + ",x\r" + limit + ",xy\r",
         false,
         {"pair:" + limit + "|x", "too long:" + std::to_string(courier::kMaxBillingLineBytes + 1)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Read whole = ReadInPieces(row.file, row.file.size(), row.settled);
        EXPECT_EQ(whole.lines, row.lines);
        for (size_t piece : {1, 2, 3, 7}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(ReadInPieces(row.file, piece, row.settled).lines, row.lines);
        }
    }
    // The offset after the last line end in each piece: a CR ends a piece, its LF begins
    // the next and still belongs to that line.
    EXPECT_EQ(ReadInPieces("ab\r\ncd", 3, true).next, (std::vector<size_t>{3, 1}));
    EXPECT_EQ(ReadInPieces("ab\r\ncd\r", 2, false).next, (std::vector<size_t>{npos, 2, npos, 1}));
}

}  // namespace
