// placeholder, replaced by the store implementation
#include "store/IniFile.h"
std::string ReadIniString(const std::string&, const std::string&, const std::string&,
                          const std::string& d, std::size_t) { return d; }
