// placeholder, replaced by the listing implementation
#include "ftp/cDirList.h"
void cDirList::Add(int32_t, double, double, double, int32_t, const std::string&) {}
void cDirList::Clear() { mItems.clear(); }
const cDirItem& cDirList::Item(int32_t) const { throw std::out_of_range("no item"); }
const cDirItem& cDirList::Item(const std::string&) const { throw std::out_of_range("no item"); }
int32_t cDirList::Count() const { return static_cast<int32_t>(mItems.size()); }
