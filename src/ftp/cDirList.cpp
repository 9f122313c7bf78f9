#include "ftp/cDirList.h"

#include <cctype>

namespace {

// Keys match without regard to ASCII letter case.
std::string KeyOf(const std::string& name) {
    std::string k = name;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

}  // namespace

void cDirList::Add(int32_t lAttrib, double dtCreationTime, double dtLastAccessTime,
                   double dtLastWriteTime, int32_t lFileSize, const std::string& sFilename,
                   int64_t wholeSize) {
    std::string key = KeyOf(sFilename);
    if (mIndex.count(key)) throw std::runtime_error("Duplicate key in the listing: " + sFilename);
    cDirItem item;
    const auto bit = [lAttrib](int32_t mask) { return (lAttrib & mask) != 0; };
    item.Archive = bit(0x20);
    item.Compressed = bit(0x800);
    item.Directory = bit(0x10);
    item.Hidden = bit(0x2);
    item.Normal = bit(0x80);
    item.Offline = bit(0x1000);
    item.ReadOnly = bit(0x1);
    item.System = bit(0x4);
    item.Temporary = bit(0x100);
    item.CreationTime = dtCreationTime;
    item.LastAccessTime = dtLastAccessTime;
    item.LastWriteTime = dtLastWriteTime;
    item.FileSize = lFileSize;
    item.Size = wholeSize >= 0 ? wholeSize : static_cast<int64_t>(static_cast<uint32_t>(lFileSize));
    item.Filename = sFilename;
    mIndex.emplace(std::move(key), mItems.size());
    mItems.push_back(std::move(item));
}

void cDirList::Clear() {
    mItems.clear();
    mIndex.clear();
}

const cDirItem& cDirList::Item(int32_t index) const {
    if (index < 1 || index > Count()) {
        throw std::out_of_range("No item at position " + std::to_string(index));
    }
    return mItems[static_cast<size_t>(index - 1)];
}

const cDirItem& cDirList::Item(const std::string& key) const {
    auto it = mIndex.find(KeyOf(key));
    if (it == mIndex.end()) throw std::out_of_range("No item with the key " + key);
    return mItems[it->second];
}

int32_t cDirList::Count() const { return static_cast<int32_t>(mItems.size()); }
