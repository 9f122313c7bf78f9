#pragma once
// Text helpers shared by every layer: the locale's character set for text files (and the
// locale's general date, which comes in it), trimming, and the leading-number rule used
// for numeric settings.
#include <string>
#include <string_view>

#include "base/Clock.h"

// Name of the character set that text files use: nl_langinfo(CODESET) of the process
// locale, or "UTF-8" where that gives only ASCII or the locale cannot be set.
std::string LocaleCharset();

// Program text is UTF-8 in memory; files are in the locale's character set.
// Characters that cannot be converted become '?'; never throws.
std::string ToLocaleText(std::string_view utf8);
std::string FromLocaleText(std::string_view local);

namespace clk {
// Local date and time in the locale's general form (short date, a space, the time),
// as stamped into "Date". Never parsed back.
std::string FormatGeneralDate(TimePoint t);
}  // namespace clk

// Equal when compared without regard to ASCII letter case (how names match in the
// settings store and the INI file; other bytes compare exactly).
bool EqualsNoCase(std::string_view a, std::string_view b);
// S with the ASCII letters A-Z lowered.
std::string AsciiLower(std::string_view s);

// Leading and trailing spaces (character 32 only) removed.
std::string TrimSpaces(std::string_view s);

// Numeric value of the leading numeric part of a text: "2121x" -> 2121, "12abc" -> 12,
// "" or "abc" -> 0. Leading blanks are skipped; a sign and a decimal part are read.
double LeadingNumber(std::string_view s);
