#pragma once
// One listing of a remote folder through a Session: MLSD when the server offers it (LIST
// from then on when it refuses it after all), else LIST, parsed by ListParser and
// filtered by a name pattern.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ftp/ListParser.h"
#include "ftp/Result.h"

namespace ftp {

class Session;

class Listing {
  public:
    // Lists the folder of PATTERN and keeps the entries whose name matches its last part
    // ('*' and '?'; "*.*" means all; empty or a trailing '/' means all). NOWSECONDS
    // (seconds since 1970, UTC) dates the LIST lines that give no year. Nothing matching:
    // success with no entries. Blocks for the listing's data and replies.
    Result fetch(Session& session, std::string_view pattern, int64_t nowSeconds);
    // The entries of the last successful fetch(), in the server's order.
    const std::vector<ListEntry>& entries() const { return entries_; }

  private:
    std::vector<ListEntry> entries_;
};

}  // namespace ftp
