#pragma once
// Whole files read and written in one call.
#include <string>
#include <vector>

namespace testsupport {

// Contents of a file, or empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Writes (replaces) a file with exactly these bytes; throws std::runtime_error on failure.
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Every line of a text file without its LF or CRLF; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace testsupport
