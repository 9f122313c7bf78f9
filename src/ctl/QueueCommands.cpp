#include "QueueCommands.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "store/AppPath.h"
#include "store/Files.h"
#include "store/QueueDb.h"

namespace ctl {
namespace {

constexpr const char* kSynopsis =
    "queue init [DIR] | queue add [--no-check] [DIR] LOCAL REMOTE | queue list [--json] [DIR] | "
    "queue failed [--json] [DIR] | queue retry [DIR] [LOCAL]";

std::string QueueFile(const std::string& dir) { return QueueFileIn(dir); }

// DIR given, or the default application folder; only that one is made when missing (as
// the program's first start would), so that a mistyped DIR is not.
int Init(const std::string* dir) {
    const std::string folder = dir != nullptr ? *dir : DefaultAppFolder();
    if (dir == nullptr) {
        store::PrepareUserAppFolder(folder);
    } else if (!store::IsFolder(folder)) {
        throw std::runtime_error("queue: folder not found: " + folder);
    }
    store::QueueDb::create(QueueFile(folder));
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
    if (check && !store::IsRegularFile(localPath)) {
        throw std::runtime_error("queue add: no such file: " + localPath +
                                 " (--no-check to queue it anyway)");
    }
    store::QueueDb queue(QueueFile(dir));
    queue.append({localPath, remoteName});
    queue.sync();
    return 0;
}

// Objects as one JSON array on one line.
std::string JsonArray(const std::vector<std::string>& objects) {
    std::string text = "[";
    for (const std::string& o : objects) text += (text.size() > 1 ? "," : "") + o;
    return text + "]";
}

int List(const std::string& dir, bool json) {
    store::QueueDb queue(QueueFile(dir));
    // The taken requests go first, then the queue from its head.
    std::vector<std::string> objects;
    const auto print = [&](const store::QueueRow& row, bool taken) {
        if (!json) {
            PrintLine(row.localPath + "\t" + row.remoteName);
            return;
        }
        objects.push_back(JsonObject()
                              .add("local", row.localPath)
                              .add("remote", row.remoteName)
                              .add("request", taken)
                              .text());
    };
    for (const store::QueueRow& row : queue.requests()) print(row, true);
    for (const store::QueueRow& row : queue.rows()) print(row, false);
    if (json) PrintLine(JsonArray(objects));
    return 0;
}

// A text as one field of a tab-separated line: tabs and line ends become spaces.
std::string Field(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

int Failed(const std::string& dir, bool json) {
    store::QueueDb queue(QueueFile(dir));
    std::vector<std::string> objects;
    for (const store::FailedPair& f : queue.failedPairs()) {
        if (json) {
            objects.push_back(JsonObject()
                                  .add("local", f.pair.localPath)
                                  .add("remote", f.pair.remoteName)
                                  .add("attempts", static_cast<int64_t>(f.attempts))
                                  .add("failedAt", f.failedAt)
                                  .add("error", f.lastError)
                                  .text());
            continue;
        }
        PrintLine(f.pair.localPath + "\t" + f.pair.remoteName + "\t" + std::to_string(f.attempts) +
                  "\t" + f.failedAt + "\t" + Field(f.lastError));
    }
    if (json) PrintLine(JsonArray(objects));
    return 0;
}

int Retry(const std::string& dir, const std::string* localPath) {
    store::QueueDb queue(QueueFile(dir));
    const int64_t moved = queue.retryFailed(localPath);
    queue.sync();
    PrintLine(std::to_string(moved));
    return 0;
}

}  // namespace

int RunQueueCommand(const Args& words) {
    Args args = words;
    const bool json = TakeFlag(args, "--json");  // list and failed
    ExpectArgs(args, 1, 5, kSynopsis);
    if (json && args[0] != "list" && args[0] != "failed") {
        throw UsageError("queue: --json goes with list and failed only");
    }
    const std::string& verb = args[0];
    // The words after the verb (and add's --no-check); DIR is the first of them when there
    // is one more than the verb needs.
    const bool noCheck = verb == "add" && args.size() > 1 && args[1] == "--no-check";
    const Args rest(args.begin() + (noCheck ? 2 : 1), args.end());
    const std::string appFolder = DefaultAppFolder();
    const auto dirOr = [&](std::size_t needed) -> const std::string& {
        return rest.size() > needed ? rest[0] : appFolder;
    };
    if (verb == "init" && rest.size() <= 1) return Init(rest.empty() ? nullptr : &rest[0]);
    if (verb == "add" && (rest.size() == 2 || rest.size() == 3)) {
        return Add(dirOr(2), rest[rest.size() - 2], rest.back(), !noCheck);
    }
    if (verb == "list" && rest.size() <= 1) return List(dirOr(0), json);
    if (verb == "failed" && rest.size() <= 1) return Failed(dirOr(0), json);
    if (verb == "retry" && rest.empty()) return Retry(appFolder, nullptr);
    // One word: a folder is DIR, anything else the LOCAL of a given-up pair.
    if (verb == "retry" && rest.size() == 1) {
        return store::IsFolder(rest[0]) ? Retry(rest[0], nullptr) : Retry(appFolder, &rest[0]);
    }
    if (verb == "retry" && rest.size() == 2) return Retry(rest[0], &rest[1]);
    throw UsageError(std::string("usage: ftpcourier-ctl ") + kSynopsis);
}

}  // namespace ctl
