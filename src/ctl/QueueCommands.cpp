#include "ctl/QueueCommands.h"

#include <stdexcept>

#include "store/Files.h"
#include "store/QueueDb.h"

namespace ctl {
namespace {

constexpr const char* kSynopsis =
    "queue init DIR | queue add [--no-check] DIR LOCAL REMOTE | queue list DIR | "
    "queue failed DIR | queue retry DIR [LOCAL]";

std::string QueueFile(const std::string& dir) {
    return dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "FTPmdb.Data";
}

int Init(const std::string& dir) {
    if (!IsFolder(dir)) {
        throw std::runtime_error("queue: folder not found: " + dir);
    }
    QueueDb::create(QueueFile(dir));
    return 0;
}

int Add(const std::string& dir, const std::string& localPath, const std::string& remoteName,
        bool check) {
    // The program runs elsewhere and sends what it finds: a relative or missing path would
    // only be given up later, silently.
    if (check && (localPath.empty() || localPath[0] != '/')) {
        throw std::runtime_error("queue add: LOCAL must be an absolute path: " + localPath +
                                 " (--no-check to queue it anyway)");
    }
    if (check && !IsRegularFile(localPath)) {
        throw std::runtime_error("queue add: no such file: " + localPath +
                                 " (--no-check to queue it anyway)");
    }
    QueueDb queue(QueueFile(dir));
    queue.append({localPath, remoteName});
    queue.sync();
    return 0;
}

int List(const std::string& dir) {
    QueueDb queue(QueueFile(dir));
    // The taken requests go first, then the queue from its head.
    for (const QueueRow& row : queue.requests()) PrintLine(row.localPath + "\t" + row.remoteName);
    for (const QueueRow& row : queue.rows()) PrintLine(row.localPath + "\t" + row.remoteName);
    return 0;
}

// A text as one field of a tab-separated line: tabs and line ends become spaces.
std::string Field(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

int Failed(const std::string& dir) {
    QueueDb queue(QueueFile(dir));
    for (const FailedPair& f : queue.failedPairs()) {
        PrintLine(f.pair.localPath + "\t" + f.pair.remoteName + "\t" + std::to_string(f.attempts) +
                  "\t" + f.failedAt + "\t" + Field(f.lastError));
    }
    return 0;
}

int Retry(const std::string& dir, const std::string* localPath) {
    QueueDb queue(QueueFile(dir));
    const int64_t moved = queue.retryFailed(localPath);
    queue.sync();
    PrintLine(std::to_string(moved));
    return 0;
}

}  // namespace

int RunQueueCommand(const Args& args) {
    ExpectArgs(args, 2, 5, kSynopsis);
    const std::string& verb = args[0];
    if (verb == "init" && args.size() == 2) return Init(args[1]);
    if (verb == "add" && args.size() == 4) return Add(args[1], args[2], args[3], true);
    if (verb == "add" && args.size() == 5 && args[1] == "--no-check") {
        return Add(args[2], args[3], args[4], false);
    }
    if (verb == "list" && args.size() == 2) return List(args[1]);
    if (verb == "failed" && args.size() == 2) return Failed(args[1]);
    if (verb == "retry" && args.size() == 2) return Retry(args[1], nullptr);
    if (verb == "retry" && args.size() == 3) return Retry(args[1], &args[2]);
    throw UsageError(std::string("usage: ftpcourier-ctl ") + kSynopsis);
}

}  // namespace ctl
