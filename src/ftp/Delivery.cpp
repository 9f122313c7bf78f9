#include "ftp/Delivery.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ControlConnection.h"
#include "Listing.h"
#include "ReplyText.h"
#include "Session.h"
#include "Transfer.h"
#include "ftp/LocalReader.h"
#include "ftp/LogSink.h"

namespace ftp {
namespace {

// The two forms of the temporary names; no final name may have either.
constexpr std::string_view kPartSuffix = ".ftpcourier-part";
constexpr std::string_view kPartPrefix = "ftpcourier-part-";
constexpr size_t kMaxNameBytes = 255;  // of one name in a folder, on most servers

// remoteSize's answers other than a size.
constexpr int64_t kAbsent = -1;
constexpr int64_t kUnknown = -2;

// Where the last part of a remote path begins.
size_t NameStart(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// Why REMOTE cannot be a final name; empty when it can.
std::string Unsendable(const std::string& remote) {
    if (remote.empty()) return "Remote name is empty";
    if (HasControlCharacters(remote)) return "Remote name holds CR, LF or NUL";
    const std::string_view name = std::string_view(remote).substr(NameStart(remote));
    if (name.ends_with(kPartSuffix) || name.starts_with(kPartPrefix)) {
        // Such a name could be another pair's temporary file, and be replaced by it.
        return "Remote name " + remote + " has the form of the program's temporary files (" +
               std::string(kPartPrefix) + "... or ..." + std::string(kPartSuffix) + ")";
    }
    return {};
}

}  // namespace

std::string Delivery::partialName(const std::string& remote) {
    const size_t nameStart = NameStart(remote);
    if (remote.size() - nameStart + kPartSuffix.size() <= kMaxNameBytes) {
        return remote + std::string(kPartSuffix);
    }
    // Too long for the suffix: a short name of its own, still in the final name's folder
    // (a rename cannot move a file to another one everywhere).
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (size_t i = nameStart; i < remote.size(); ++i) {
        hash = (hash ^ static_cast<unsigned char>(remote[i])) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return remote.substr(0, nameStart) + std::string(kPartPrefix) + hex;
}

DeliveryResult Delivery::classify(const Result& result, bool fileStep) {
    // 530 (not logged in) is the session's state, not the file's.
    const int reply = result.replyCode();
    return fileStep && reply / 100 == 5 && reply != 530 ? DeliveryResult::Refused
                                                        : DeliveryResult::Transient;
}

Result Delivery::store(LocalReader& in, const std::string& name, int64_t offset, bool& started) {
    started = false;
    lastResumeOffset_ = 0;
    const bool early = session_.takesEarlyData();
    Transfer transfer;  // aborted by its destructor unless finished
    Result result = startUpload(transfer, in, name, offset);
    if (!result.ok() && offset > 0 && result.refused()) {
        offset = 0;  // REST or the resumed STOR refused: start over
        result = startUpload(transfer, in, name, 0);
    }
    if (!result.ok()) {
        host_.report(result, "starting to send " + name);
        return result;
    }
    started = true;
    lastResumeOffset_ = offset;
    in.seek(offset);
    result = host_.send(in, transfer, offset);
    if (!result.ok() && early && !session_.takesEarlyData()) {
        // The server dropped the data sent ahead of its reply: once more, the data after it.
        if (result = startUpload(transfer, in, name, offset); !result.ok()) {
            host_.report(result, "starting to send " + name);
            return result;
        }
        in.seek(offset);
        result = host_.send(in, transfer, offset);
    }
    // Sent ahead of its reply, the command may have been refused only now.
    if (transfer.commandRefused()) {
        started = false;
        host_.report(result, "starting to send " + name);
    }
    return result;
}

Result Delivery::startUpload(Transfer& transfer, const LocalReader& in, const std::string& name,
                             int64_t offset) {
    Result result = transfer.start(session_, name, Transfer::Direction::Upload, binary_, offset,
                                   in.size() - offset);
    // The size check's SIZE goes right behind the data; checkSize() takes its answer.
    if (result.ok() && binary_ && session_.hasSize()) transfer.askBehindData("SIZE " + name);
    return result;
}

Result Delivery::remoteSize(const std::string& name, int64_t& size) {
    size = kUnknown;
    if (session_.hasSize()) {
        Result result = session_.fileSize(name, size);
        if (result.ok() || !result.refused()) return result;
        size = kUnknown;  // refused: missing, or not told this way; the listing says which
    }
    if (session_.hasMlst()) {
        ListEntry entry;
        if (Result result = session_.fileFacts(name, entry); result.ok()) {
            size = entry.isDirectory ? kUnknown : entry.countedSize();
            return result;
        } else if (!result.refused() && result.kind != ErrorKind::BadReply) {
            return result;  // the connection
        }
    }
    Listing listing;
    Result result = listing.fetch(session_, name, host_.nowSeconds());
    if (result.refused()) return Result::Success();
    if (!result.ok()) return result;
    // The name as a pattern may match others ('*', '?'): only its own entry counts.
    size = kAbsent;
    const std::string_view own = std::string_view(name).substr(NameStart(name));
    for (const ListEntry& e : listing.entries()) {
        if (e.name != own) continue;
        size = e.isDirectory ? kUnknown : e.countedSize();
    }
    return Result::Success();
}

Result Delivery::checkSize(const std::string& name, int64_t size) {
    if (!binary_) return Result::Success();  // line ends may change the count
    int64_t behind = kUnknown;
    if (session_.sizeAnsweredBehindData(name, behind) && behind == size) return Result::Success();
    int64_t there = kUnknown;
    if (Result result = remoteSize(name, there); !result.ok()) {
        host_.report(result, "finding the size of " + name);
        return result;
    }
    if (there == size) {
        if (behind != kUnknown) session_.distrustSizesBehindData();
        return Result::Success();
    }
    if (there == kUnknown) {
        if (!std::exchange(sizeUnreadable_, true)) {
            Log("Server tells no file sizes (neither SIZE nor a listing of " + name +
                "): cannot verify sizes on this server");
        }
        return Result::Success();
    }
    host_.fail("Size check failed: " + name +
               (there == kAbsent ? std::string(" is not on the server")
                                 : " holds " + std::to_string(there) + " bytes on the server") +
               ", the file " + std::to_string(size));
    return Result::Failure(ErrorKind::SizeMismatch);
}

void Delivery::deleteOwnFile(const std::string& name) {
    // A refusal usually means it is not there; a down connection must not be reopened
    // here. Then it is tried again before the next delivery.
    if (!session_.connectionUp() || !session_.deleteFile(name).ok()) {
        if (!session_.connectionUp()) stalePartials_.push_back(name);
    }
}

void Delivery::discardPartial(const std::string& remote) {
    const std::string partial = partialName(remote);
    if (cutPartial_.name == partial) cutPartial_ = {};
    deleteOwnFile(partial);
}

void Delivery::expectPartial(const std::string& remote, int64_t localSize,
                             int64_t localModifiedNs) {
    cutPartial_ = {partialName(remote), localSize, localModifiedNs};
}

void Delivery::deleteStalePartials() {
    while (!stalePartials_.empty() && session_.connectionUp()) {
        const Result result = session_.deleteFile(stalePartials_.back());
        if (!result.ok() && !result.refused()) return;  // the connection again
        stalePartials_.pop_back();
    }
}

DeliveryResult Delivery::deliverDirectly(LocalReader& in, const std::string& local,
                                         const std::string& remote) {
    // What this program wrote under a final name and gave up goes before the name is
    // looked at: otherwise it would look like someone else's file.
    if (!stalePartials_.empty() && !session_.connectionUp()) {
        if (const Result result = session_.check(); !result.ok()) {
            host_.report(result, "checking the connection");
            return DeliveryResult::Transient;
        }
    }
    deleteStalePartials();
    int64_t there = kUnknown;
    if (const Result result = remoteSize(remote, there); !result.ok()) {
        host_.report(result, "finding the size of " + remote);
        return DeliveryResult::Transient;
    }
    if (there != kAbsent) {
        // A STOR over it would leave a part of the new file in its place after a cut.
        host_.fail(there == kUnknown ? "Cannot tell whether " + remote +
                                           " is on the server already, and the "
                                           "server does not rename: not stored"
                                     : remote +
                                           " is on the server already, and the "
                                           "server does not rename: not stored over it");
        return there == kUnknown ? DeliveryResult::Transient : DeliveryResult::Refused;
    }
    bool started = false;
    DeliveryResult delivery = DeliveryResult::Delivered;
    try {
        if (const Result result = store(in, remote, 0, started); !result.ok()) {
            delivery = classify(result, true);
        } else if (!in.unchanged()) {
            host_.fail("File changed while it was sent: " + local);
            delivery = DeliveryResult::LocalChanged;
        } else if (!checkSize(remote, in.size()).ok()) {
            delivery = DeliveryResult::Transient;
        }
    } catch (const std::runtime_error& e) {
        host_.fail(e.what());
        delivery = in.unchanged() ? DeliveryResult::Transient : DeliveryResult::LocalChanged;
    }
    // The name was free: what is there now is this program's, and not the whole file.
    if (delivery != DeliveryResult::Delivered && started) deleteOwnFile(remote);
    return delivery;
}

DeliveryResult Delivery::renamed(LocalReader& in, const std::string& local,
                                 const std::string& partial, const std::string& remote) {
    bool sourceTaken = false;
    Result result = session_.rename(partial, remote, &sourceTaken);
    if (result.ok()) return DeliveryResult::Delivered;
    const int reply = result.replyCode();
    if (!sourceTaken && (reply == 500 || reply == 502 || reply == 550 || reply == 553)) {
        // The file was just stored and its size checked: a permanent refusal of its RNFR
        // means the server renames nothing. The only way left is the final name itself.
        noRename_ = true;
        Log("Server does not rename (RNFR: " + WithoutLineEnd(session_.hidePassword(result.text)) +
            "): files are stored under their final names directly for this session");
        session_.deleteFile(partial);
        in.seek(0);
        return deliverDirectly(in, local, remote);
    }
    if (sourceTaken && (reply == 550 || reply == 553)) {
        // Servers that will not rename over an existing file: the old one goes, and only
        // when it is there, with our whole file waiting to take its place.
        int64_t there = kUnknown;
        if (remoteSize(remote, there).ok() && there >= 0 && session_.deleteFile(remote).ok()) {
            result = session_.rename(partial, remote);
            if (result.ok()) return DeliveryResult::Delivered;
        }
    }
    host_.report(result, "renaming " + partial + " to " + remote);
    // A server that took the RNFR renames: one odd reply to the RNTO says nothing more.
    if (sourceTaken && (reply == 500 || reply == 502)) return DeliveryResult::Transient;
    return classify(result, true);
}

int64_t Delivery::resumeOffset(const LocalReader& in, const std::string& partial,
                               const std::string& remote, bool& alreadyDone) {
    alreadyDone = false;
    int64_t offset = 0;
    if (canResume_ && cutPartial_.name == partial && cutPartial_.localSize == in.size() &&
        cutPartial_.localModifiedNs == in.modifiedNs()) {
        int64_t there = 0;
        const Result partialSize = session_.fileSize(partial, there);
        if (partialSize.ok() && there <= in.size()) offset = there;
        int64_t final = -1;
        // The rename went through before the cut: the file is there already.
        alreadyDone = cutPartial_.renaming && partialSize.refused() &&
                      session_.fileSize(remote, final).ok() && final == in.size();
    }
    cutPartial_ = {};
    return offset;
}

DeliveryResult Delivery::failedAfterStart(const Result& result, bool fileStep,
                                          const LocalReader& in, const std::string& remote) {
    const DeliveryResult delivery = classify(result, fileStep);
    // Only a broken connection leaves a partial file worth resuming: a refusal, an
    // unreadable reply or a wrong size says its bytes are not to be trusted.
    if (canResume_ && delivery == DeliveryResult::Transient && !result.refused() &&
        result.kind != ErrorKind::BadReply && result.kind != ErrorKind::SizeMismatch) {
        cutPartial_ = {partialName(remote), in.size(), in.modifiedNs()};
    } else {
        discardPartial(remote);
    }
    return delivery;
}

DeliveryResult Delivery::deliver(const std::string& local, const std::string& remote, bool binary) {
    lastResumeOffset_ = 0;
    binary_ = binary;
    if (const std::string why = Unsendable(remote); !why.empty()) {
        host_.fail(why);
        return DeliveryResult::Refused;
    }
    std::unique_ptr<LocalReader> in;
    try {
        in = std::make_unique<LocalReader>(local);
    } catch (const std::runtime_error& e) {
        host_.fail(e.what());
        return DeliveryResult::LocalUnusable;
    }
    deleteStalePartials();
    if (noRename_) return deliverDirectly(*in, local, remote);

    const std::string partial = partialName(remote);
    canResume_ = session_.hasRestStream() && session_.hasSize() && binary_;
    bool alreadyDone = false;
    const int64_t offset = resumeOffset(*in, partial, remote, alreadyDone);
    if (alreadyDone) return DeliveryResult::Delivered;

    bool started = false;
    try {
        if (Result result = store(*in, partial, offset, started); !result.ok()) {
            if (!started) return classify(result, true);
            return failedAfterStart(result, true, *in, remote);
        }
    } catch (const std::runtime_error& e) {
        // The file shrank or could not be read while it was sent.
        host_.fail(e.what());
        const bool changed = !in->unchanged();
        discardPartial(remote);
        return changed ? DeliveryResult::LocalChanged : DeliveryResult::Transient;
    }
    // The path must still name the file that was read, as it was: a new recording
    // renamed onto it is sent by the next attempt, never passed off by this one.
    if (!in->unchanged()) {
        discardPartial(remote);
        host_.fail("File changed while it was sent: " + local);
        return DeliveryResult::LocalChanged;
    }
    if (Result result = checkSize(partial, in->size()); !result.ok()) {
        return failedAfterStart(result, false, *in, remote);
    }
    const DeliveryResult delivery = renamed(*in, local, partial, remote);
    if (noRename_) return delivery;  // the partial file is gone: sent directly instead
    if (delivery == DeliveryResult::Transient && !session_.connectionUp() && canResume_) {
        // Cut around the rename: the partial file is whole, a resume sends nothing more,
        // and when it is gone, the rename was done.
        cutPartial_ = {partial, in->size(), in->modifiedNs(), true};
    } else if (delivery != DeliveryResult::Delivered) {
        discardPartial(remote);
    }
    return delivery;
}

}  // namespace ftp
