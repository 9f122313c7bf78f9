#pragma once
// Keeps a file watch (inotify) on exactly the paths wanted, as far as they exist: a file
// that is not there yet shows up as a change of its folder, which is watched too.
#include <QFileSystemWatcher>
#include <QStringList>

namespace courier {

void WatchExactly(QFileSystemWatcher& watcher, const QStringList& wanted);
// Ends every watch of WATCHER.
void UnwatchAll(QFileSystemWatcher& watcher);

}  // namespace courier
