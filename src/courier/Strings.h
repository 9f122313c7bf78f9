#pragma once
// The compiled-in string table (resources/strings.tsv) and the choice of its language.
#include <QString>
#include <cstdint>
#include <string>

// Registers the compiled-in resources (string table, icon) with Qt's resource system.
// Idempotent; the first call of LoadResString does it too. Never blocks.
void RegisterCourierResources();

// Entry ID of the string table (empty when there is none). Parsed once, on first use.
QString LoadResString(int id);

// The first string number of each language in the table.
constexpr int32_t kLanguageChineseSimplified = 1000;
constexpr int32_t kLanguageChineseTraditional = 2000;
constexpr int32_t kLanguageEnglish = 3000;

// True for either Chinese. Never blocks.
constexpr bool IsChineseLanguage(int32_t base) {
    return base == kLanguageChineseSimplified || base == kLanguageChineseTraditional;
}

// First string number of the language to show: 1000 Simplified Chinese, 2000 Traditional,
// 3000 English. The "Auto" value in [Language] of APPFOLDER + "RECini.ini" decides, else
// the process locale. Reads that small file; never blocks beyond it.
int32_t ChooseLanguageBase(const std::string& appFolder);
