#include "courier/Locale.h"

#include <cstdlib>
#include <string_view>

#include "store/IniFile.h"

namespace courier {

namespace {

std::string ProcessLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

Language LanguageOfLocale(std::string_view locale) {
    // "zh_TW.UTF-8", "zh_CN@euro": only language and territory decide.
    const std::string_view languageTerritory = locale.substr(0, locale.find_first_of(".@"));
    struct Entry {
        std::string_view name;
        Language language;
    };
    static constexpr Entry kChinese[] = {{"zh_TW", Language::TraditionalChinese},
                                         {"zh_HK", Language::TraditionalChinese},
                                         {"zh_MO", Language::TraditionalChinese},
                                         {"zh_CN", Language::SimplifiedChinese}};
    for (const Entry& entry : kChinese) {
        if (languageTerritory == entry.name) return entry.language;
    }
    return Language::English;
}

}  // namespace

Language SystemDefaultLanguage() { return LanguageOfLocale(ProcessLocaleName()); }

Language ChooseLanguage(const std::string& appFolder) {
    const std::string choice =
        store::ReadIniString(appFolder + "RECini.ini", "Language", "Auto", "", 100);
    if (choice == "Chinese(Simplified)") return Language::SimplifiedChinese;
    if (choice == "Chinese(Traditional)") return Language::TraditionalChinese;
    if (choice == "English") return Language::English;
    return SystemDefaultLanguage();
}

}  // namespace courier
