#pragma once
// Read-only access to the small INI file beside the program ("RECini.ini").
#include <cstddef>
#include <string>

namespace store {

// Value of KEY in [SECTION] of the file at PATH, or DEFAULT when the file, the section or
// the key is missing. Names match without regard to ASCII case. Like the platform's
// profile read into a buffer of BUFFERSIZE characters, at most BUFFERSIZE - 1 characters
// come back. The file is read in the locale's character set; the result is UTF-8.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue,
                          std::size_t bufferSize = 100);

}  // namespace store
