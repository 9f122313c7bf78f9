#include "sftp/Session.h"

#include <cstdio>

#include "Channel.h"
#include "Impl.h"

namespace sftp {
namespace {

constexpr std::string_view kPartSuffix = ".ftpcourier-part";
constexpr std::string_view kPartPrefix = "ftpcourier-part-";
constexpr size_t kMaxNameBytes = 255;
constexpr int kGoodbyeMs = 1000;

size_t NameStart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

std::string_view KindText(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None:
            return "done";
        case ErrorKind::NameNotResolved:
            return "unknown host name";
        case ErrorKind::CannotConnect:
            return "cannot connect";
        case ErrorKind::Timeout:
            return "timed out";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::ConnectionLost:
            return "connection lost";
        case ErrorKind::Handshake:
            return "SSH handshake failed";
        case ErrorKind::HostKeyUnknown:
            return "host key not pinned";
        case ErrorKind::HostKeyMismatch:
            return "host key not the pinned one";
        case ErrorKind::LoginRefused:
            return "login refused";
        case ErrorKind::Refused:
            return "refused";
        case ErrorKind::Failure:
            return "failure";
        case ErrorKind::SizeMismatch:
            return "size mismatch";
        case ErrorKind::NoSession:
            return "no session";
        case ErrorKind::LocalFile:
            return "local file";
        case ErrorKind::Protocol:
            return "SFTP protocol error";
    }
    return "unknown";
}

std::string Message(std::string_view operation, const Result& result) {
    std::string m(operation);
    m += ": ";
    m += result.text.empty() ? std::string(KindText(result.kind)) : result.text;
    return m;
}

std::string Session::PartialName(const std::string& remote) {
    const size_t nameStart = NameStart(remote);
    if (remote.size() - nameStart + kPartSuffix.size() <= kMaxNameBytes)
        return remote + std::string(kPartSuffix);
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits, as the FTP side names them
    for (size_t i = nameStart; i < remote.size(); ++i)
        hash = (hash ^ static_cast<unsigned char>(remote[i])) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return remote.substr(0, nameStart) + std::string(kPartPrefix) + hex;
}

bool Session::Impl::IsPartialName(const std::string& remote) {
    const std::string name = remote.substr(NameStart(remote));
    return (name.size() >= kPartSuffix.size() &&
            name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) == 0) ||
           name.rfind(kPartPrefix, 0) == 0;
}

std::string Session::Impl::full(const std::string& name) const {
    if (name.empty()) return folder.empty() ? "." : folder;
    if (name[0] == '/' || folder.empty()) return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

Result Session::Impl::settle(Result r) {
    if (channel && channel->broken()) drop();
    return r;
}

void Session::Impl::drop() {
    channel.reset();
    ssh = std::make_unique<SshConnection>();
}

Result Session::Impl::require() const {
    return channel ? Result::Success()
                   : Result::Failure(ErrorKind::NoSession, "no SFTP session is open");
}

Result Session::Impl::stat(const std::string& path, Attributes& attributes) {
    Reply reply;
    Result r = channel->call(fx::Stat, Body().str(path).bytes(), reply);
    if (!r.ok()) return r;
    if (reply.type != fx::Attrs) return Channel::StatusOf("stat " + path, reply);
    Reader body(reply.body);
    attributes = ReadAttributes(body);
    return Result::Success();
}

Result Session::Impl::openHandle(const std::string& operation, uint8_t type,
                                 const std::string& request, std::string& handle) {
    Reply reply;
    Result r = channel->call(type, request, reply);
    if (!r.ok()) return r;
    if (reply.type != fx::Handle) return Channel::StatusOf(operation, reply);
    Reader body(reply.body);
    handle = body.str();
    return Result::Success();
}

Result Session::Impl::closeHandle(const std::string& operation, const std::string& handle) {
    return channel->callStatus(operation, fx::Close, Body().str(handle).bytes());
}

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

void Session::setWaitHook(WaitHook hook) { impl_->hook = std::move(hook); }

Result Session::open(const OpenOptions& options) {
    Impl& s = *impl_;
    close();
    s.key = {};
    s.folder.clear();
    s.replyMs = options.timeouts.replyMs;
    Result r = s.ssh->open(options, s.hook, s.key);
    if (r.ok()) {
        s.channel = std::make_unique<Channel>(*s.ssh, s.hook, s.replyMs);
        r = s.channel->start();
    }
    if (!r.ok()) s.drop();
    return r;
}

const HostKey& Session::hostKey() const { return impl_->key; }
bool Session::isOpen() const { return impl_->channel != nullptr; }
bool Session::replacesInOneStep() const {
    return impl_->channel && impl_->channel->offers("posix-rename@openssh.com");
}
const std::string& Session::folder() const { return impl_->folder; }
int64_t Session::lastResumeOffset() const { return impl_->lastResumeOffset; }
const std::string& Session::lastError() const { return impl_->lastError; }
const Session::Failure& Session::lastFailure() const { return impl_->failure; }

void Session::expectPartial(const std::string& remote, int64_t localSize, int64_t localModifiedNs) {
    impl_->cut = {remote, localSize, localModifiedNs, false};
}

Result Session::enterFolder(const std::string& path) {
    Impl& s = *impl_;
    Result r = s.require();
    if (!r.ok()) return r;
    const std::string operation = "cannot enter remote folder " + path;
    std::string prefix = !path.empty() && path[0] == '/' ? "/" : "";
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string level = path.substr(at, end - at);
        at = end + 1;
        if (level.empty() || level == ".") continue;
        prefix += (prefix.empty() || prefix.back() == '/' ? "" : "/") + level;
        Attributes a;
        r = s.stat(prefix, a);
        if (r.ok() && a.folder()) continue;
        if (r.ok()) {
            std::string text = operation;
            text += ": " + prefix + " is not a folder";
            return Result{ErrorKind::Refused, fx::Failure, text};
        }
        if (r.status != fx::NoSuchFile)
            return s.settle(Result{r.kind, r.status, operation + ": " + r.text});
        const Result made = s.channel->callStatus("cannot create remote folder " + prefix,
                                                  fx::Mkdir, Body().str(prefix).u32(0).bytes());
        if (made.ok()) continue;
        // Another client may have made it meanwhile.
        if (s.stat(prefix, a).ok() && a.folder()) continue;
        return s.settle(made);
    }
    Reply reply;
    r = s.channel->call(fx::Realpath, Body().str(path.empty() ? "." : path).bytes(), reply);
    if (!r.ok()) return s.settle(r);
    if (reply.type != fx::Name) return Channel::StatusOf(operation, reply);
    Reader body(reply.body);
    body.u32();  // count: one
    const std::string resolved = body.str();
    if (body.bad() || resolved.empty())
        return Result::Failure(ErrorKind::Protocol, operation + ": no path from the server");
    s.folder = resolved;
    return Result::Success();
}

Result Session::list(const std::string& folder, std::vector<Entry>& entries) {
    Impl& s = *impl_;
    entries.clear();
    Result r = s.require();
    if (!r.ok()) return r;
    const std::string path = s.full(folder);
    const std::string operation = "cannot list " + path;
    std::string handle;
    r = s.openHandle(operation, fx::Opendir, Body().str(path).bytes(), handle);
    if (!r.ok()) return s.settle(r);
    for (;;) {
        Reply reply;
        r = s.channel->call(fx::Readdir, Body().str(handle).bytes(), reply);
        if (!r.ok()) return s.settle(r);
        if (reply.type == fx::Status) {
            Reader status(reply.body);
            if (status.u32() == fx::Eof) break;
            r = Channel::StatusOf(operation, reply);
            s.closeHandle(operation, handle);
            return s.settle(r);
        }
        if (reply.type != fx::Name)
            return s.settle(Result::Failure(ErrorKind::Protocol, operation + ": unexpected reply"));
        Reader body(reply.body);
        for (uint32_t n = body.u32(); n > 0 && !body.bad(); --n) {
            Entry e;
            e.name = body.str();
            body.str();  // the long name, as ls would print it
            const Attributes a = ReadAttributes(body);
            if (e.name == "." || e.name == "..") continue;
            e.size = static_cast<int64_t>(a.size);
            e.modified = a.modified;
            e.folder = a.folder();
            entries.push_back(std::move(e));
        }
        if (body.bad())
            return s.settle(
                Result::Failure(ErrorKind::Protocol, operation + ": a broken name list"));
    }
    return s.settle(s.closeHandle(operation, handle));
}

Result Session::remove(const std::string& name) {
    Impl& s = *impl_;
    Result r = s.require();
    if (!r.ok()) return r;
    return s.settle(s.channel->callStatus("cannot delete " + s.full(name), fx::Remove,
                                          Body().str(s.full(name)).bytes()));
}

Result Session::check() {
    Impl& s = *impl_;
    Result r = s.require();
    if (!r.ok()) return r;
    Attributes a;
    r = s.stat(s.full({}), a);
    if (!r.ok()) r.text = "idle check: " + r.text;
    return s.settle(r);
}

void Session::close() {
    Impl& s = *impl_;
    if (s.channel && !s.channel->broken()) s.ssh->close(std::min(kGoodbyeMs, s.replyMs), s.hook);
    s.drop();
}

}  // namespace sftp
