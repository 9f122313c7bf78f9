#pragma once
// Small questions about paths, answered with one stat() each, the one loop that writes a
// whole buffer to a descriptor, and keeping a file private. Never throw; never block beyond
// the file system's own.
#include <string>

// Something exists at PATH: a file, a folder or anything else (a dangling symbolic link
// does not count).
bool PathExists(const std::string& path);
// PATH is a regular file (links followed).
bool IsRegularFile(const std::string& path);
// PATH is a folder (links followed).
bool IsFolder(const std::string& path);
// The size of the regular file at PATH (links followed); -1 when there is none.
long long FileSize(const std::string& path);
// Writes all of DATA to FD, resuming after signals; false on any other error (what was
// written stays).
bool WriteAll(int fd, const std::string& data);
// Takes the group's and others' permissions away from the file at PATH (0644 becomes
// 0600), when there is one and it is ours; a file of another owner keeps its mode.
void MakePrivate(const std::string& path);
