#pragma once
// The diagnostic log: one line per trapped run-time failure. It is process-wide, as every
// layer writes to it: the folder is set once at start-up (by the program's core or by
// ftpcourier-ctl) and read by WriteLog. One thread.
#include <string>

namespace store {

// The application folder whose "log/" receives the lines (ends in '/'); empty: no log.
void SetLogAppFolder(std::string appFolder);
const std::string& LogAppFolder();

// Appends " <YYYY-MM-dd HH:mm:ss> " + message + CRLF to LogAppFolder() + "log/log" +
// yyyyMMdd + ".txt" (created with mode 0600), in the locale's character set (MESSAGE as
// PrintableLine() shows it), but only while that folder holds an ordinary (not hidden)
// file; nothing while no folder is set. Never creates the folder. Never throws and never
// blocks for long: a line that cannot be written is dropped.
void WriteLog(const std::string& message);

}  // namespace store
