#pragma once
// Sizes for people, the one rule of every layer: bytes below 1000, else KB, MB, GB or TB
// (units of 1000) with one decimal, whatever the locale.
#include <cstdint>
#include <string>

namespace base {

// SIZE in bytes for people: "512 bytes", "1.2 KB", "3.0 MB", "2.1 GB".
std::string SizeText(int64_t size);

// "1.2 of 3.0 MB": DONE in the unit of TOTAL, then TOTAL.
std::string PartOfText(int64_t done, int64_t total);

// DONE in the unit of TOTAL without the unit's name: "1.2" (of 3.0 MB), "512" (of 999 bytes).
std::string InUnitOf(int64_t done, int64_t total);

}  // namespace base
