// The atomic upload: the data goes to the partial name, its size is checked with a stat,
// and only then is it renamed to the final name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "Impl.h"

namespace sftp {
namespace {

constexpr size_t kChunk = 32768;  // every SFTP server takes writes of this size
constexpr size_t kInFlight = 64;  // writes on the way at once: 2 MiB

struct LocalFile {
    int fd = -1;
    struct stat st {};
    ~LocalFile() {
        if (fd >= 0) ::close(fd);
    }
    int64_t modifiedNs() const {
        return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The connection broke (or a wait ended): the partial file stays for a resume.
bool KeepsPartial(ErrorKind kind) {
    return kind == ErrorKind::ConnectionLost || kind == ErrorKind::Timeout ||
           kind == ErrorKind::Cancelled || kind == ErrorKind::NoSession ||
           kind == ErrorKind::Protocol;
}

}  // namespace

DeliveryResult Session::deliver(const std::string& local, const std::string& remote,
                                const Progress& progress) {
    return impl_->deliver(local, remote, progress);
}

DeliveryResult Session::Impl::deliver(const std::string& local, const std::string& remote,
                                      const Progress& progress) {
    lastError.clear();
    lastResumeOffset = 0;
    failure = {};
    // WHY as the last failure; its text after OPERATION where one is given.
    const auto fail = [&](DeliveryResult what, Result why, const std::string& operation) {
        lastError = operation.empty() ? why.text : Message(operation, why);
        failure.why = std::move(why);
        return what;
    };
    const auto localFailure = [](std::string text) {
        return Result::Failure(ErrorKind::LocalFile, std::move(text));
    };
    if (remote.empty() || remote.back() == '/' || IsPartialName(remote))
        return fail(DeliveryResult::Refused,
                    Result{ErrorKind::Refused, 0,
                           "cannot send " + local + " as \"" + remote +
                               "\": not a name for a file of its own"},
                    {});
    LocalFile in;
    in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0 || fstat(in.fd, &in.st) != 0)
        return fail(DeliveryResult::LocalUnusable,
                    localFailure("cannot open " + local + ": " + std::strerror(errno)), {});
    if (!S_ISREG(in.st.st_mode))
        return fail(DeliveryResult::LocalUnusable, localFailure(local + " is not a regular file"),
                    {});
    const int64_t size = in.st.st_size;
    failure.total = size;
    Result r = require();
    if (!r.ok()) return fail(DeliveryResult::Transient, r, "upload " + remote);

    const std::string target = full(remote), partial = full(Session::PartialName(remote));
    // Where a cut left this file's partial copy, go on from its size.
    int64_t offset = 0;
    const bool sameCut =
        cut.remote == remote && cut.localSize == size && cut.localModifiedNs == in.modifiedNs();
    const bool renaming = sameCut && cut.renaming;
    cut = {};
    if (sameCut) {
        Attributes a;
        r = stat(partial, a);
        if (r.ok() && a.hasSize && static_cast<int64_t>(a.size) <= size) {
            offset = static_cast<int64_t>(a.size);
        } else if (r.status == fx::NoSuchFile && renaming && stat(target, a).ok() && a.hasSize &&
                   static_cast<int64_t>(a.size) == size) {
            return DeliveryResult::Delivered;  // the rename went through before the cut
        } else if (!r.ok() && r.status == 0) {
            settle(r);
            cut = {remote, size, in.modifiedNs(), renaming};
            return fail(DeliveryResult::Transient, r, "upload " + remote);
        }
    }

    // Requests on the way, answered in order: the writes, then the size of the open file and
    // its close, all sent without waiting (they concern the one handle, which the server
    // answers in order). Only the rename waits for the size.
    struct Pending {
        uint32_t id;
        int64_t end;  // a write's last byte; -1 for the fstat, -2 for the close
    };
    constexpr int64_t kFstat = -1, kClose = -2;
    std::deque<Pending> pending;
    std::string handle;
    bool closeSent = false;
    const auto failed = [&](const Result& why, const std::string& operation, bool renameStep) {
        lastError = Message(operation, why);
        failure.why = why;
        const DeliveryResult result =
            why.kind == ErrorKind::Refused ? DeliveryResult::Refused : DeliveryResult::Transient;
        // The requests still on the way answer first; then the file goes, where it can.
        bool sound = !KeepsPartial(why.kind) && channel && !channel->broken();
        for (const Pending& p : pending) {
            Reply ignored;
            sound = sound && channel->await(p.id, ignored).ok();
        }
        if (sound && !handle.empty() && !closeSent) closeHandle("close", handle);
        if (sound && !channel->broken()) {
            channel->callStatus("delete", fx::Remove, Body().str(partial).bytes());
        } else {
            cut = {remote, size, in.modifiedNs(), renameStep};
        }
        settle(why);
        return result;
    };

    const uint32_t flags = fx::WriteFlag | fx::Create | (offset == 0 ? uint32_t{fx::Truncate} : 0u);
    r = openHandle("open " + partial, fx::Open, Body().str(partial).u32(flags).u32(0).bytes(),
                   handle);
    if (!r.ok()) {
        if (KeepsPartial(r.kind)) cut = {remote, size, in.modifiedNs(), false};
        settle(r);
        return fail(
            r.kind == ErrorKind::Refused ? DeliveryResult::Refused : DeliveryResult::Transient, r,
            "cannot upload " + remote);
    }
    lastResumeOffset = offset;
    failure.done = offset;

    // The writes, several on the way at once; each acknowledged in order.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    int64_t sent = offset;
    bool localChanged = false;
    Attributes a;
    while (!pending.empty() || !closeSent) {
        while (!localChanged && sent < size && pending.size() < kInFlight) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size - sent));
            const ssize_t n = pread(in.fd, buffer.get(), want, sent);
            if (n <= 0) {
                localChanged = true;  // it shrank, or cannot be read any more
                break;
            }
            const std::string body =
                Body()
                    .str(handle)
                    .u64(static_cast<uint64_t>(sent))
                    .str(std::string_view(buffer.get(), static_cast<size_t>(n)))
                    .bytes();
            pending.push_back({channel->send(fx::Write, body), sent + n});
            sent += n;
        }
        if (!closeSent && (localChanged || sent == size)) {
            // Everything is on the way: the size and the close go with the last writes.
            const std::string request = Body().str(handle).bytes();
            pending.push_back({channel->send(fx::Fstat, request), kFstat});
            pending.push_back({channel->send(fx::Close, request), kClose});
            closeSent = true;
        }
        const Pending next = pending.front();
        Reply reply;
        r = channel->await(next.id, reply);
        pending.pop_front();
        if (r.ok() && next.end == kFstat) {
            if (reply.type == fx::Attrs) {
                Reader body(reply.body);
                a = ReadAttributes(body);
                if (body.bad())
                    r = Result::Failure(ErrorKind::Protocol,
                                        "stat " + partial + ": a broken reply");
            } else {
                r = Channel::StatusOf("stat " + partial, reply);
                if (r.ok())
                    r = Result::Failure(ErrorKind::Protocol, "stat " + partial + ": no attributes");
            }
        } else if (r.ok()) {
            r = Channel::StatusOf((next.end == kClose ? "close " : "write ") + partial, reply);
        }
        if (!r.ok()) {
            if (next.end == kClose) handle.clear();
            return failed(r, "cannot upload " + remote, false);
        }
        if (next.end == kClose) handle.clear();
        if (next.end < 0) continue;
        failure.done = next.end;
        if (progress) progress(next.end, size);
    }

    struct stat now {};
    if (localChanged || fstat(in.fd, &now) != 0 || !SameFile(now, in.st) ||
        ::stat(local.c_str(), &now) != 0 || !SameFile(now, in.st)) {
        channel->callStatus("delete", fx::Remove, Body().str(partial).bytes());
        settle(Result::Success());
        return fail(DeliveryResult::LocalChanged,
                    localFailure(local + " changed while it was sent"), {});
    }

    if (!a.hasSize || static_cast<int64_t>(a.size) != size) {
        r = Result::Failure(ErrorKind::SizeMismatch,
                            Session::PartialName(remote) + " holds " + std::to_string(a.size) +
                                " bytes on the server, the file " + std::to_string(size));
        return failed(r, "cannot upload " + remote, false);
    }

    if (channel->offers("posix-rename@openssh.com")) {
        r = channel->callStatus(
            "rename " + partial, fx::Extended,
            Body().str("posix-rename@openssh.com").str(partial).str(target).bytes());
    } else {
        // A plain rename may replace a file on some servers and refuse on others: never over one.
        r = stat(target, a);
        if (r.ok())
            r = Result{ErrorKind::Refused, fx::Failure,
                       target + " exists, and this server cannot replace a file in one step"};
        else if (r.status == fx::NoSuchFile)
            r = channel->callStatus("rename " + partial, fx::Rename,
                                    Body().str(partial).str(target).bytes());
    }
    if (!r.ok()) return failed(r, "cannot upload " + remote, true);
    return DeliveryResult::Delivered;
}

}  // namespace sftp
