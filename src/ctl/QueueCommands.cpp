#include "ctl/QueueCommands.h"

#include "store/Files.h"
#include "store/QueueDb.h"

namespace ctl {
namespace {

constexpr const char* kSynopsis = "queue init DIR | queue add DIR LOCAL REMOTE | queue list DIR";

std::string QueueFile(const std::string& dir) {
    return dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "FTPmdb.Data";
}

// Closes the queue however the command ends.
struct OpenQueue {
    explicit OpenQueue(const std::string& dir) { OpenDatabaseFile(QueueFile(dir)); }
    ~OpenQueue() { CloseDatabase(); }
    OpenQueue(const OpenQueue&) = delete;
    OpenQueue& operator=(const OpenQueue&) = delete;
};

int Init(const std::string& dir) {
    if (!IsFolder(dir)) {
        throw std::runtime_error("queue: folder not found: " + dir);
    }
    CreateQueueDatabase(QueueFile(dir));
    return 0;
}

int Add(const std::string& dir, const std::string& local, const std::string& remote) {
    OpenQueue queue(dir);
    QueueAppend(local, remote);
    QueueSync();
    return 0;
}

int List(const std::string& dir) {
    OpenQueue queue(dir);
    for (const QueueRow& row : QueueRows()) PrintLine(row.oldData + "\t" + row.nowData);
    return 0;
}

}  // namespace

int RunQueueCommand(const Args& args) {
    ExpectArgs(args, 2, 4, kSynopsis);
    const std::string& verb = args[0];
    if (verb == "init" && args.size() == 2) return Init(args[1]);
    if (verb == "add" && args.size() == 4) return Add(args[1], args[2], args[3]);
    if (verb == "list" && args.size() == 2) return List(args[1]);
    throw UsageError(std::string("usage: ftpcourier-ctl ") + kSynopsis);
}

}  // namespace ctl
