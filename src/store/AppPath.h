#pragma once
// The application folder: where the program, its queue database, the billing file, the
// language file and the log folder live.
#include <string>

// Folder of the running executable (through /proc/self/exe), ending in '/'.
// Never blocks; returns "./" if the link cannot be read.
std::string ExecutableFolder();
