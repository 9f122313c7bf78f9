#include "base/SizeText.h"

#include <cmath>

namespace base {
namespace {

struct SizeUnit {
    double divisor;
    const char* name;
};

SizeUnit UnitOf(int64_t size) {
    constexpr SizeUnit kUnits[] = {{1e3, "KB"}, {1e6, "MB"}, {1e9, "GB"}, {1e12, "TB"}};
    SizeUnit unit = kUnits[0];
    // 999,950 bytes already rounds to "1000.0 KB": from there the next unit.
    for (const SizeUnit& u : kUnits) {
        if (static_cast<double>(size) >= u.divisor * 0.99995) unit = u;
    }
    return unit;
}

// Tenths by integer arithmetic: printf's "%.1f" would follow the locale's decimal mark.
std::string InUnit(int64_t size, const SizeUnit& unit) {
    const auto tenths = std::llround(static_cast<double>(size) / unit.divisor * 10.0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string SizeText(int64_t size) {
    if (size < 1000) return std::to_string(size) + " bytes";
    const SizeUnit unit = UnitOf(size);
    return InUnit(size, unit) + " " + unit.name;
}

std::string InUnitOf(int64_t done, int64_t total) {
    return total < 1000 ? std::to_string(done) : InUnit(done, UnitOf(total));
}

std::string PartOfText(int64_t done, int64_t total) {
    return InUnitOf(done, total) + " of " + SizeText(total);
}

}  // namespace base
