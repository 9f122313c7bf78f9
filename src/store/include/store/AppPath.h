#pragma once
// The application folder: where the queue database, the billing file, the language file
// and the log folder live. Either the folder of the programs (the portable layout) or,
// for an installed program, a folder of the user's.
#include <string>

namespace store {

// Folder of the running executable (through /proc/self/exe), ending in '/'.
// Never blocks; returns "./" if the link cannot be read.
std::string ExecutableFolder();

// $XDG_DATA_HOME/ftpcourier/ ($HOME/.local/share/ftpcourier/ when XDG_DATA_HOME is unset,
// empty or relative), ending in '/'.
std::string UserAppFolder();

// The application folder of the programs in EXEFOLDER (ends in '/'): EXEFOLDER itself
// when it is writable and holds FTPmdb.Data, else UserAppFolder(). Creates nothing; never
// throws.
std::string ApplicationFolder(const std::string& exeFolder = ExecutableFolder());

// Prepares UserAppFolder()-style FOLDER (ending in '/') for a first start: the folder and
// its missing parents (0700), "log/" (0700) and an empty queue database (0600), each only
// where missing. Throws StoreError naming what could not be made.
void PrepareUserAppFolder(const std::string& folder);

}  // namespace store
