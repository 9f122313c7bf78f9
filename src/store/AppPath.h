#pragma once
// The application folder: where the program, its queue database, the billing file, the
// language file and the log folder live.
#include <string>

// Set once at start-up (the program) or by ftpcourier-ctl; always ends in '/'.
// The diagnostic log writes below it.
extern std::string gAppPath;

// Folder of the running executable (through /proc/self/exe), ending in '/'.
// Never blocks; returns "./" if the link cannot be read.
std::string ExecutableFolder();
