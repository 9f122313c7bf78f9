#pragma once
// Small questions about paths, answered with one stat() each, the one loop that writes a
// whole buffer to a descriptor, and keeping a file private. Never throw; never block beyond
// the file system's own.
#include <string>

namespace store {

// Something exists at PATH: a file, a folder or anything else (a dangling symbolic link
// does not count).
bool PathExists(const std::string& path);
// PATH is a regular file (links followed).
bool IsRegularFile(const std::string& path);
// PATH is a folder (links followed).
bool IsFolder(const std::string& path);
// The size of the regular file at PATH (links followed); -1 when there is none.
long long FileSize(const std::string& path);
// The XDG base folder named by the environment variable VARIABLE (XDG_CONFIG_HOME...) when
// it holds an absolute path, else the home folder + "/" + FALLBACK (".config"...): an unset,
// empty or relative value is ignored, as the XDG rules say. No slash at the end.
std::string XdgBaseFolder(const char* variable, const char* fallback);
// Creates every missing folder above FILE (the path up to its last '/'), mode 0700. Empty
// when they all exist now, else the folder that could not be made (errno set).
std::string MakeParentFolders(const std::string& file);
// Creates an empty FILE with mode 0600 unless something exists there, so that SQLite never
// creates it with the process umask. False (errno set) when it can be neither made nor
// opened.
bool CreatePrivateFile(const std::string& file);
// Writes all of DATA to FD, resuming after signals; false on any other error (what was
// written stays).
bool WriteAll(int fd, const std::string& data);
// Takes the group's and others' permissions away from the file at PATH (0644 becomes
// 0600), when there is one and it is ours; a file of another owner keeps its mode.
void MakePrivate(const std::string& path);

}  // namespace store
