#pragma once
// One remote listing: DirItem entries in the order they were added, keyed by file name
// without regard to letter case. Positions count from 1.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ftp/ListParser.h"

namespace ftp {

struct DirItem {
    bool ReadOnly = false;
    bool Hidden = false;
    bool System = false;
    bool Directory = false;
    bool Archive = false;
    bool Normal = false;
    bool Temporary = false;
    bool Compressed = false;
    bool Offline = false;
    double CreationTime = 0;  // days since 1899-12-30, local time
    double LastAccessTime = 0;
    double LastWriteTime = 0;
    int32_t FileSize = 0;  // low 32 bits of the size
    int64_t Size = 0;      // the whole size
    std::string Filename;
};

class DirList {
  public:
    // Adds an item at the end under the key NAME. Throws std::runtime_error (the
    // duplicate-key failure) when the key is already present in any letter case.
    // ATTRIBUTES are the file-attribute bits (0x10 folder, 0x80 normal, ...); CREATED,
    // ACCESSED and WRITTEN are dates (days since 1899-12-30, local time); FILESIZE is the
    // low 32 bits of the size, WHOLESIZE the whole size (negative: FILESIZE read as
    // unsigned).
    void Add(int32_t attributes, double created, double accessed, double written, int32_t fileSize,
             const std::string& name, int64_t wholeSize = -1);
    // Adds the item of a listing entry: folder or normal file, its time as a local date
    // (no creation or access time), the name up to a NUL and at most 259 bytes, the size.
    // Throws as Add.
    void AddEntry(const ftp::ListEntry& e);
    // Removes every item and every key.
    void Clear();
    // By position (1..Count) or by key (any letter case); throws std::out_of_range when
    // nothing matches.
    const DirItem& Item(int32_t index) const;
    const DirItem& Item(const std::string& key) const;
    int32_t Count() const;

    // Iteration in position order.
    std::vector<DirItem>::const_iterator begin() const { return items_.begin(); }
    std::vector<DirItem>::const_iterator end() const { return items_.end(); }

  private:
    std::vector<DirItem> items_;
    std::unordered_map<std::string, size_t> index_;  // lower-case key -> position - 1
};

}  // namespace ftp
