#include "ftp/FtpLayer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "ftp/ErrorText.h"
#include "ftp/HandleTable.h"
#include "ftp/LastError.h"
#include "ftp/ListParser.h"
#include "store/Clock.h"

namespace inet {
namespace {

constexpr size_t kMaxListing = 64u * 1024 * 1024;
constexpr size_t kLocalBlock = 64 * 1024;
constexpr int kAbortWaitMs = 5000;
constexpr int kFailureReplyWaitMs = 1000;
constexpr uint64_t kUnixToFileTime = 11644473600ull;  // seconds from 1601 to 1970

Timeouts gTimeouts;

BOOL Fail(uint32_t code) {
    SetLastErrorCode(code);
    return 0;
}

HINTERNET FailHandle(uint32_t code) {
    SetLastErrorCode(code);
    return nullptr;
}

// Windows-style code for a failed local file call.
uint32_t LocalFileError(int err, bool writing) {
    if (err == ENOENT || err == ENOTDIR) return 2;
    if (err == EACCES || err == EPERM || err == EISDIR) return 5;
    return writing ? 29 : 30;
}

bool AnyControl(std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
        if (HasControlCharacters(t)) return true;
    }
    return false;
}

// Checks the texts, finds the connection, and makes it ready for a command.
ConnectionObject* Prepare(HINTERNET handle, std::initializer_list<std::string_view> texts) {
    if (AnyControl(texts)) {
        SetLastErrorCode(kErrorInvalidParameter);
        return nullptr;
    }
    auto* c = Handles().Get<ConnectionObject>(FromHandle(handle), Kind::Connection);
    if (!c) {
        SetLastErrorCode(kErrorInvalidHandle);
        return nullptr;
    }
    if (c->openFile != 0) {
        SetLastErrorCode(kErrorTransferInProgress);
        return nullptr;
    }
    if (uint32_t err = c->control.Ready()) {
        SetLastErrorCode(err);
        return nullptr;
    }
    return c;
}

BOOL Simple(HINTERNET handle, std::string_view verb, std::string_view arg, int want = 2) {
    ConnectionObject* c = Prepare(handle, {arg});
    if (!c) return 0;
    Reply r;
    if (uint32_t err = c->control.Expect(std::string(verb) + " " + std::string(arg), want, r)) {
        return Fail(err);
    }
    return 1;
}

// The path of a 257 reply: the text between the quotes, doubled quotes undone.
bool QuotedPath(const std::string& text, std::string& out) {
    size_t i = text.find('"');
    if (i == std::string::npos) return false;
    out.clear();
    for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                out += '"';
                ++i;
                continue;
            }
            return true;
        }
        out += text[i];
    }
    return false;
}

// Where CWD DIRECTORY from folder BASE leads, for a server that will not tell us: an
// empty BASE is the login folder, where a reopened connection starts anyway.
std::string JoinFolder(const std::string& base, std::string_view directory) {
    if (directory.empty()) return base;
    if (directory[0] == '/' || base.empty()) return std::string(directory);
    return base + (base.back() == '/' ? "" : "/") + std::string(directory);
}

uint64_t ToFileTime(const ListEntry& e) {
    if (!e.hasTime) return 0;
    std::tm tm{};
    tm.tm_year = e.year - 1900;
    tm.tm_mon = e.month - 1;
    tm.tm_mday = e.day;
    tm.tm_hour = e.hour;
    tm.tm_min = e.minute;
    tm.tm_sec = e.second;
    tm.tm_isdst = -1;
    // LIST times are the server's wall clock, taken as our local time, so that showing
    // them in local time gives back what the server printed.
    const time_t t = e.timeIsUtc ? timegm(&tm) : mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < -static_cast<time_t>(kUnixToFileTime)) return 0;
    return (static_cast<uint64_t>(t) + kUnixToFileTime) * 10000000ull;
}

FindRecord ToRecord(const ListEntry& e) {
    FindRecord r;
    r.attributes = e.isDirectory ? kAttributeDirectory : kAttributeNormal;
    r.lastWriteTime = ToFileTime(e);
    r.sizeHigh = static_cast<DWORD>(e.size >> 32);
    r.sizeLow = static_cast<DWORD>(e.size & 0xffffffffu);
    const size_t n = std::min(e.name.size(), sizeof r.name - 1);
    std::memcpy(r.name, e.name.data(), n);
    return r;
}

// Reads the whole data connection into OUT.
uint32_t ReadAll(net::Socket& data, std::string& out) {
    char buf[16 * 1024];
    for (;;) {
        size_t got = 0;
        net::IoStatus s = data.RecvSome(buf, sizeof buf, gTimeouts.dataMs, got);
        if (s == net::IoStatus::Closed && got == 0) return 0;
        if (s == net::IoStatus::Timeout) return kErrorTimeout;
        if (s != net::IoStatus::Ok) return kErrorConnectionAborted;
        out.append(buf, got);
        if (out.size() > kMaxListing) return kErrorInvalidResponse;
    }
}

// Runs one listing command and parses its lines.
uint32_t List(FtpControl& control, const std::string& folder, bool mlsd,
              std::vector<ListEntry>& entries) {
    std::string command = mlsd ? "MLSD" : "LIST";
    if (!folder.empty()) command += " " + folder;
    net::Socket data;
    bool completed = false;
    if (uint32_t err = control.OpenData(command, data, completed)) return err;
    std::string text;
    if (!completed) {
        uint32_t err = ReadAll(data, text);
        data.close();
        Reply r;
        uint32_t replyErr = control.ReadReply(r, gTimeouts.replyMs);
        if (err != 0) return err;
        if (replyErr != 0) return replyErr;
        if (r.code / 100 != 2) return kErrorExtended;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clk::Now().time_since_epoch()).count();
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ListEntry e;
        if (mlsd ? ParseMlsdLine(line, e) : ParseListLine(line, now, e)) {
            entries.push_back(std::move(e));
        }
        start = nl + 1;
    }
    return 0;
}

// Splits a find pattern into its folder and the name mask within it.
void SplitPattern(std::string_view pattern, std::string& folder, std::string& mask) {
    const size_t slash = pattern.rfind('/');
    const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    folder.assign(pattern.data(), nameStart == 0 ? 0 : std::max<size_t>(slash, 1));
    mask.assign(pattern.data() + nameStart, pattern.size() - nameStart);
    if (mask.empty() || mask == "*.*") mask.assign(1, '*');
}

// Waits briefly for the error reply that usually explains a broken transfer.
uint32_t ExplainBrokenTransfer(FileObject& f, net::IoStatus s) {
    f.failed = true;
    uint32_t code = s == net::IoStatus::Timeout ? kErrorTimeout : kErrorConnectionAborted;
    Reply r;
    if (s != net::IoStatus::Timeout &&
        f.connection->control.ReadReply(r, std::min(gTimeouts.replyMs, kFailureReplyWaitMs)) == 0) {
        f.completed = true;
        if (r.code >= 400) code = kErrorExtended;
    }
    return code;
}

// Ends a transfer that must not count: reset the data connection, take the final reply.
void AbortFile(FileObject& f) {
    f.data.reset();
    if (!f.completed) {
        Reply r;
        f.connection->control.ReadReply(r, std::min(gTimeouts.replyMs, kAbortWaitMs));
        f.completed = true;
    }
}

// Ends a transfer in order and returns the server's verdict (0 or an error code).
uint32_t FinishFile(FileObject& f) {
    if (f.failed) {
        AbortFile(f);
        return kErrorConnectionAborted;
    }
    if (f.writing) {
        net::IoStatus s = f.data.Flush(gTimeouts.dataMs);
        // On a slow link the send queue still holds seconds of data here; the reply
        // timeout starts once the server has it all.
        if (s == net::IoStatus::Ok) s = f.data.Drain(gTimeouts.dataMs);
        if (s != net::IoStatus::Ok) {
            uint32_t code = ExplainBrokenTransfer(f, s);
            AbortFile(f);
            return code;
        }
        f.data.close();
    } else {
        if (!f.atEnd) {
            // All bytes asked for were read; the data should end here.
            char probe;
            size_t got = 0;
            net::IoStatus s = f.data.RecvSome(&probe, 1, gTimeouts.dataMs, got);
            f.atEnd = s == net::IoStatus::Closed && got == 0;
        }
        if (f.atEnd) {
            f.data.close();
        } else {
            f.data.reset();  // stopped early: the server must not think we took it all
        }
    }
    if (f.completed) return 0;
    Reply r;
    uint32_t err = f.connection->control.ReadReply(r, gTimeouts.replyMs);
    f.completed = true;
    if (err != 0) return err;
    return r.code / 100 == 2 ? 0 : kErrorExtended;
}

// Closes HANDLE and everything opened on it; the verdict of a remote file, else 0.
uint32_t CloseTree(uintptr_t handle, bool abortFiles) {
    Object* o = Handles().Get(handle);
    if (!o) return kErrorInvalidHandle;
    const std::vector<uintptr_t> children = o->children;
    for (uintptr_t child : children) CloseTree(child, true);
    uint32_t result = 0;
    if (o->kind == Kind::File) {
        auto* f = static_cast<FileObject*>(o);
        if (abortFiles) {
            AbortFile(*f);
        } else {
            result = FinishFile(*f);
        }
        f->connection->openFile = 0;
    } else if (o->kind == Kind::Connection) {
        static_cast<ConnectionObject*>(o)->control.Close();
    }
    Handles().Remove(handle);
    return result;
}

HINTERNET OpenRemoteFile(HINTERNET connection, std::string_view name, bool writing, DWORD flags) {
    if (name.empty()) return FailHandle(kErrorInvalidParameter);
    ConnectionObject* c = Prepare(connection, {name});
    if (!c) return nullptr;
    if (uint32_t err = c->control.SetType((flags & 3) == kTransferBinary ? 'I' : 'A')) {
        return FailHandle(err);
    }
    auto f = std::make_unique<FileObject>();
    f->connection = c;
    f->writing = writing;
    const std::string command = std::string(writing ? "STOR " : "RETR ") + std::string(name);
    if (uint32_t err = c->control.OpenData(command, f->data, f->completed)) {
        return FailHandle(err);
    }
    f->atEnd = f->completed;
    const uintptr_t h = Handles().Add(std::move(f), FromHandle(connection));
    c->openFile = h;
    return ToHandle(h);
}

// Closes a local descriptor when it goes out of scope.
struct LocalFile {
    int fd = -1;
    ~LocalFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void SetTimeouts(const Timeouts& timeouts) { gTimeouts = timeouts; }
Timeouts GetTimeouts() { return gTimeouts; }
DWORD GetLastError() { return LastErrorCode(); }

BOOL InternetAutodial(DWORD, void*) { return 1; }

HINTERNET InternetOpenA(std::string_view, DWORD, std::string_view, std::string_view, DWORD) {
    return ToHandle(Handles().Add(std::make_unique<SessionObject>(), 0));
}

HINTERNET InternetConnectA(HINTERNET session, std::string_view server, uint16_t port,
                           std::string_view user, std::string_view password, DWORD service,
                           DWORD flags, uintptr_t) {
    if (AnyControl({server, user, password}) || server.empty() || service != kServiceFtp) {
        return FailHandle(kErrorInvalidParameter);
    }
    if (!Handles().Get<SessionObject>(FromHandle(session), Kind::Session)) {
        return FailHandle(kErrorInvalidHandle);
    }
    LoginParams p;
    p.host = std::string(server);
    p.port = port == 0 ? 21 : port;
    p.user = std::string(user);
    p.password = std::string(password);
    p.passive = (flags & kFlagPassive) != 0;
    auto c = std::make_unique<ConnectionObject>();
    if (uint32_t err = c->control.Open(p)) return FailHandle(err);
    return ToHandle(Handles().Add(std::move(c), FromHandle(session)));
}

HINTERNET FtpOpenFileA(HINTERNET connection, std::string_view name, DWORD access, DWORD flags,
                       uintptr_t) {
    if (access != kGenericRead && access != kGenericWrite) {
        return FailHandle(kErrorInvalidParameter);
    }
    return OpenRemoteFile(connection, name, access == kGenericWrite, flags);
}

BOOL InternetWriteFile(HINTERNET file, const void* buffer, DWORD count, DWORD* written) {
    if (written) *written = 0;
    auto* f = Handles().Get<FileObject>(FromHandle(file), Kind::File);
    if (!f || !f->writing) return Fail(kErrorInvalidHandle);
    if (f->failed || f->completed) return Fail(kErrorConnectionAborted);
    net::IoStatus s = f->data.Write(buffer, count, gTimeouts.dataMs);
    if (s != net::IoStatus::Ok) return Fail(ExplainBrokenTransfer(*f, s));
    if (written) *written = count;
    return 1;
}

BOOL InternetReadFile(HINTERNET file, void* buffer, DWORD count, DWORD* read) {
    if (read) *read = 0;
    auto* f = Handles().Get<FileObject>(FromHandle(file), Kind::File);
    if (!f || f->writing) return Fail(kErrorInvalidHandle);
    if (f->failed) return Fail(kErrorConnectionAborted);
    char* out = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < count && !f->atEnd) {
        size_t got = 0;
        net::IoStatus s = f->data.RecvSome(out + total, count - total, gTimeouts.dataMs, got);
        if (s == net::IoStatus::Closed && got == 0) {
            f->atEnd = true;
            break;
        }
        if (s != net::IoStatus::Ok) return Fail(ExplainBrokenTransfer(*f, s));
        total += static_cast<DWORD>(got);
    }
    if (read) *read = total;
    return 1;
}

BOOL FtpAbortFile(HINTERNET file) {
    const uintptr_t h = FromHandle(file);
    if (!Handles().Get<FileObject>(h, Kind::File)) return Fail(kErrorInvalidHandle);
    CloseTree(h, true);
    return 1;
}

BOOL FtpPutFileA(HINTERNET connection, std::string_view localFile, std::string_view remoteFile,
                 DWORD flags, uintptr_t context) {
    LocalFile local;
    local.fd = ::open(std::string(localFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (local.fd < 0) return Fail(LocalFileError(errno, false));
    HINTERNET remote = FtpOpenFileA(connection, remoteFile, kGenericWrite, flags, context);
    if (!remote) return 0;
    std::vector<char> buf(kLocalBlock);
    for (;;) {
        ssize_t n = ::read(local.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const uint32_t code = LocalFileError(errno, false);
            FtpAbortFile(remote);
            return Fail(code);
        }
        if (n == 0) break;
        if (!InternetWriteFile(remote, buf.data(), static_cast<DWORD>(n), nullptr)) {
            const uint32_t code = GetLastError();
            FtpAbortFile(remote);
            return Fail(code);
        }
    }
    return InternetCloseHandle(remote);
}

BOOL FtpGetFileA(HINTERNET connection, std::string_view remoteFile, std::string_view localFile,
                 BOOL failIfExists, DWORD, DWORD flags, uintptr_t context) {
    // The remote file first: a local file is replaced only when there is something to
    // replace it with.
    HINTERNET remote = FtpOpenFileA(connection, remoteFile, kGenericRead, flags, context);
    if (!remote) return 0;
    LocalFile local;
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    local.fd = ::open(std::string(localFile).c_str(), mode, 0644);
    if (local.fd < 0) {
        const uint32_t code = errno == EEXIST ? 80 : LocalFileError(errno, true);
        FtpAbortFile(remote);
        return Fail(code);
    }
    std::vector<char> buf(kLocalBlock);
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(remote, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
            const uint32_t code = GetLastError();
            FtpAbortFile(remote);
            return Fail(code);
        }
        if (got == 0) break;
        for (DWORD done = 0; done < got;) {
            ssize_t n = ::write(local.fd, buf.data() + done, got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const uint32_t code = LocalFileError(errno, true);
                FtpAbortFile(remote);
                return Fail(code);
            }
            done += static_cast<DWORD>(n);
        }
    }
    return InternetCloseHandle(remote);
}

BOOL FtpRenameFileA(HINTERNET connection, std::string_view existing, std::string_view newName) {
    ConnectionObject* c = Prepare(connection, {existing, newName});
    if (!c) return 0;
    Reply r;
    if (uint32_t err = c->control.Expect("RNFR " + std::string(existing), 3, r)) return Fail(err);
    if (uint32_t err = c->control.Expect("RNTO " + std::string(newName), 2, r)) return Fail(err);
    return 1;
}

BOOL FtpCreateDirectoryA(HINTERNET connection, std::string_view directory) {
    return Simple(connection, "MKD", directory);
}

BOOL FtpRemoveDirectoryA(HINTERNET connection, std::string_view directory) {
    return Simple(connection, "RMD", directory);
}

BOOL FtpDeleteFileA(HINTERNET connection, std::string_view file) {
    return Simple(connection, "DELE", file);
}

BOOL FtpSetCurrentDirectoryA(HINTERNET connection, std::string_view directory) {
    if (!Simple(connection, "CWD", directory)) return 0;
    // Learn the absolute folder, to come back to it when the connection is reopened.
    auto* c = Handles().Get<ConnectionObject>(FromHandle(connection), Kind::Connection);
    Reply r;
    std::string path;
    if (c->control.Command("PWD", r) == 0 && r.code == 257 && QuotedPath(r.text, path)) {
        c->control.RememberDirectory(path);
    } else {
        c->control.RememberDirectory(JoinFolder(c->control.Directory(), directory));
    }
    return 1;
}

BOOL FtpGetCurrentDirectoryA(HINTERNET connection, char* buffer, DWORD* length) {
    if (!buffer || !length || *length == 0) return Fail(kErrorInvalidParameter);
    ConnectionObject* c = Prepare(connection, {});
    if (!c) return 0;
    Reply r;
    if (uint32_t err = c->control.Expect("PWD", 2, r)) return Fail(err);
    std::string path;
    if (!QuotedPath(r.text, path)) return Fail(kErrorInvalidResponse);
    if (path.size() + 1 > *length) return Fail(122);  // the buffer is too small
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    *length = static_cast<DWORD>(path.size());
    return 1;
}

HINTERNET FtpFindFirstFileA(HINTERNET connection, std::string_view pattern, FindRecord* record,
                            DWORD, uintptr_t) {
    if (!record) return FailHandle(kErrorInvalidParameter);
    ConnectionObject* c = Prepare(connection, {pattern});
    if (!c) return nullptr;
    std::string folder, mask;
    SplitPattern(pattern, folder, mask);
    std::vector<ListEntry> entries;
    uint32_t err = List(c->control, folder, c->control.HasMlsd(), entries);
    if (err == kErrorExtended && c->control.HasMlsd() && LastResponse().rfind("50", 0) == 0) {
        c->control.DropMlsd();  // offered but refused: this server gets LIST from now on
        entries.clear();
        err = List(c->control, folder, false, entries);
    }
    if (err != 0) return FailHandle(err);
    auto find = std::make_unique<FindObject>();
    for (const auto& e : entries) {
        if (WildcardMatch(mask, e.name)) find->records.push_back(ToRecord(e));
    }
    if (find->records.empty()) return FailHandle(kErrorNoMoreFiles);
    *record = find->records[0];
    find->next = 1;
    return ToHandle(Handles().Add(std::move(find), FromHandle(connection)));
}

BOOL InternetFindNextFileA(HINTERNET find, FindRecord* record) {
    auto* f = Handles().Get<FindObject>(FromHandle(find), Kind::Find);
    if (!f || !record) return Fail(f ? kErrorInvalidParameter : kErrorInvalidHandle);
    if (f->next >= f->records.size()) return Fail(kErrorNoMoreFiles);
    *record = f->records[f->next++];
    return 1;
}

BOOL InternetCloseHandle(HINTERNET handle) {
    uint32_t err = CloseTree(FromHandle(handle), false);
    return err == 0 ? 1 : Fail(err);
}

BOOL InternetGetLastResponseInfoA(DWORD* error, char* buffer, DWORD* length) {
    if (error) *error = LastErrorCode();
    if (!buffer || !length || *length == 0) return Fail(kErrorInvalidParameter);
    const std::string& text = LastResponse();
    const size_t n = std::min<size_t>(text.size(), *length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    *length = static_cast<DWORD>(n);
    return 1;
}

}  // namespace inet
