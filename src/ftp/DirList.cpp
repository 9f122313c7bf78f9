#include "ftp/DirList.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace ftp {

namespace {

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr size_t kMaxEntryName = 259;

// Listing times count 100 ns since 1601-01-01 00:00 UTC; 0 where the server gave none.
constexpr uint64_t kUnixTo1601Seconds = 11644473600ull;

uint64_t TicksSince1601(const ftp::ListEntry& e) {
    if (!e.hasTime) return 0;
    std::tm tm{};
    tm.tm_year = e.year - 1900;
    tm.tm_mon = e.month - 1;
    tm.tm_mday = e.day;
    tm.tm_hour = e.hour;
    tm.tm_min = e.minute;
    tm.tm_sec = e.second;
    tm.tm_isdst = -1;
    // LIST times are the server's wall clock, taken as our local time, so that showing
    // them in local time gives back what the server printed.
    const time_t t = e.timeIsUtc ? timegm(&tm) : mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < -static_cast<time_t>(kUnixTo1601Seconds)) return 0;
    return (static_cast<uint64_t>(t) + kUnixTo1601Seconds) * 10000000ull;
}

// A listing time as a local date: days since 1899-12-30.
double TicksToDate(uint64_t ticks) {
    const time_t t = static_cast<time_t>(static_cast<int64_t>(ticks / 10000000ull) -
                                         static_cast<int64_t>(kUnixTo1601Seconds));
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0.0;  // no local time for it: the zero date
    const double localTime =
        static_cast<double>(static_cast<int64_t>(ticks) + local.tm_gmtoff * 10000000LL);
    return localTime / 10000.0 / 86400000.0 - 109205.0;
}

// The name as a listing item holds it: up to a NUL, at most 259 bytes.
std::string ItemName(const std::string& name) {
    return name.substr(0, std::min({name.find('\0'), name.size(), kMaxEntryName}));
}

// Keys match without regard to ASCII letter case.
std::string KeyOf(const std::string& name) {
    std::string k = name;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

}  // namespace

void DirList::AddEntry(const ftp::ListEntry& e) {
    const double never = TicksToDate(0);
    Add(static_cast<int32_t>(e.isDirectory ? kAttributeDirectory : kAttributeNormal), never, never,
        TicksToDate(TicksSince1601(e)), static_cast<int32_t>(static_cast<uint32_t>(e.size)),
        ItemName(e.name), e.countedSize());
}

void DirList::Add(int32_t attributes, double created, double accessed, double written,
                  int32_t fileSize, const std::string& name, int64_t wholeSize) {
    std::string key = KeyOf(name);
    if (index_.count(key)) throw std::runtime_error("Duplicate key in the listing: " + name);
    DirItem item;
    const auto bit = [attributes](int32_t mask) { return (attributes & mask) != 0; };
    item.Archive = bit(0x20);
    item.Compressed = bit(0x800);
    item.Directory = bit(0x10);
    item.Hidden = bit(0x2);
    item.Normal = bit(0x80);
    item.Offline = bit(0x1000);
    item.ReadOnly = bit(0x1);
    item.System = bit(0x4);
    item.Temporary = bit(0x100);
    item.CreationTime = created;
    item.LastAccessTime = accessed;
    item.LastWriteTime = written;
    item.FileSize = fileSize;
    item.Size = wholeSize >= 0 ? wholeSize : static_cast<int64_t>(static_cast<uint32_t>(fileSize));
    item.Filename = name;
    index_.emplace(std::move(key), items_.size());
    items_.push_back(std::move(item));
}

void DirList::Clear() {
    items_.clear();
    index_.clear();
}

const DirItem& DirList::Item(int32_t index) const {
    if (index < 1 || index > Count()) {
        throw std::out_of_range("No item at position " + std::to_string(index));
    }
    return items_[static_cast<size_t>(index - 1)];
}

const DirItem& DirList::Item(const std::string& key) const {
    auto it = index_.find(KeyOf(key));
    if (it == index_.end()) throw std::out_of_range("No item with the key " + key);
    return items_[it->second];
}

int32_t DirList::Count() const { return static_cast<int32_t>(items_.size()); }

}  // namespace ftp
