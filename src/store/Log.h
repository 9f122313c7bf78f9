#pragma once
// The diagnostic log: one line per trapped run-time failure.
#include <string>

// Appends " <YYYY-MM-dd HH:mm:ss> " + message + CRLF to gAppPath + "log/log" + yyyyMMdd +
// ".txt", in the locale's character set (a CR or LF in MESSAGE becomes a space), but only while
// that folder holds an ordinary (not hidden) file; nothing while gAppPath is empty. Never creates
// the folder. Never throws and never blocks for long: a line that cannot be written is dropped.
void WriteLog(const std::string& message);
