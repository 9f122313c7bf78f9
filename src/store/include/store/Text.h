#pragma once
// Text helpers shared by every layer: the locale's character set for text files (and the
// locale's general date, which comes in it), trimming, the leading-number rule used for
// numeric settings, and text made safe for people to read.
#include <string>
#include <string_view>

#include "base/Clock.h"

namespace store {

// Name of the character set that text files use: nl_langinfo(CODESET) of the process
// locale, or "UTF-8" where that gives only ASCII or the locale cannot be set.
std::string LocaleCharset();

// Program text is UTF-8 in memory; files are in the locale's character set.
// Characters that cannot be converted become '?'; never throws.
std::string ToLocaleText(std::string_view utf8);
std::string FromLocaleText(std::string_view local);

// Local date and time in the locale's general form (short date, a space, the time),
// as stamped into "Date". Never parsed back.
std::string FormatGeneralDate(clk::TimePoint t);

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

// TEXT that came from elsewhere (a server, the store, a file) made safe for a terminal or
// a log reader: control characters (below 0x20, 0x7f, and the C1 controls U+0080..U+009F
// or their lone bytes) become \xHH, so that no escape sequence reaches it. TAB stays
// unless ESCAPETABS (for a field of a TAB-separated line). Other bytes stay as they are.
std::string EscapeControls(std::string_view text, bool escapeTabs);
// TEXT as one line for a person: CR and LF become spaces (a multi-line reply stays
// readable), trailing spaces go, other control characters as in EscapeControls.
std::string PrintableLine(std::string_view text);

}  // namespace store
