#pragma once
// The language the program speaks: from the language file beside it, else from the
// process locale.
#include <string>

namespace courier {

// The languages of the string table.
enum class Language { English, SimplifiedChinese, TraditionalChinese };

// True for either Chinese. Never blocks.
constexpr bool IsChinese(Language language) { return language != Language::English; }

// The language of the process locale (LC_ALL, else LC_MESSAGES, else LANG; an empty
// variable counts as unset): only its language and territory count ("zh_TW.UTF-8",
// "zh_CN@stroke"). zh_TW, zh_HK and zh_MO Traditional Chinese, zh_CN Simplified Chinese,
// anything else English. Reads the environment only; never blocks.
Language SystemDefaultLanguage();

// The language to show: the "Auto" value in [Language] of APPFOLDER + "RECini.ini"
// ("English", "Chinese(Simplified)" or "Chinese(Traditional)", exactly) decides, else the
// process locale. Reads that small file; never blocks beyond it.
Language ChooseLanguage(const std::string& appFolder);

}  // namespace courier
