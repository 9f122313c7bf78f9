#include "FileWatch.h"

#include "store/Files.h"

namespace courier {

void WatchExactly(QFileSystemWatcher& watcher, const QStringList& wanted) {
    const QStringList watched = watcher.files() + watcher.directories();
    for (const QString& path : watched) {
        if (!wanted.contains(path)) watcher.removePath(path);
    }
    for (const QString& path : wanted) {
        if (!watched.contains(path) && store::PathExists(path.toStdString())) watcher.addPath(path);
    }
}

void UnwatchAll(QFileSystemWatcher& watcher) {
    if (!watcher.files().isEmpty()) watcher.removePaths(watcher.files());
    if (!watcher.directories().isEmpty()) watcher.removePaths(watcher.directories());
}

}  // namespace courier
