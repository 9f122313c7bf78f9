#pragma once
// The diagnostic log: one line per trapped run-time failure.
#include <string>

// Appends " <YYYY-MM-dd HH:mm:ss> " + message + CRLF to gAppPath + "log/log" + yyyyMMdd +
// ".txt", in the locale's character set, but only while that folder holds an ordinary
// (not hidden) file. Never throws and never blocks for long: a file that cannot be
// written is skipped.
void WriteLog(const std::string& message);
