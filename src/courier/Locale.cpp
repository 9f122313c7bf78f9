#include "courier/Locale.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string ProcessLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

int32_t SystemDefaultLCID() {
    const std::string name = ProcessLocaleName();
    // "zh_TW.UTF-8", "zh_CN@euro": only language and territory decide.
    const std::string_view languageTerritory =
        std::string_view(name).substr(0, name.find_first_of(".@"));
    struct Entry {
        std::string_view name;
        int32_t lcid;
    };
    static constexpr Entry kChinese[] = {
        {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_MO", 5124}, {"zh_CN", 2052}, {"zh_SG", 4100}};
    for (const Entry& entry : kChinese) {
        if (languageTerritory == entry.name) return entry.lcid;
    }
    return 1033;
}
