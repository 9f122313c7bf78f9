// placeholder, replaced by the store implementation
#include "store/Text.h"
std::string LocaleCharset() { return "UTF-8"; }
std::string ToLocaleText(std::string_view s) { return std::string(s); }
std::string FromLocaleText(std::string_view s) { return std::string(s); }
std::string TrimSpaces(std::string_view s) { return std::string(s); }
double LeadingNumber(std::string_view) { return 0; }
