#pragma once
// SFTP version 3 over the SSH channel (inside the library): packets built and read, requests
// queued with their ids, replies collected as they come, so that several writes can be on
// the way at once. Waits through the connection's wait, bounded by the reply timeout
// counted from the last progress.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SshConnection.h"
#include "sftp/Result.h"
#include "sftp/Session.h"

namespace sftp {

namespace fx {
enum Type : uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Realpath = 16,
    Stat = 17,
    Rename = 18,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};
enum Code : uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
};
enum OpenFlag : uint32_t { Read = 1, WriteFlag = 2, Create = 8, Truncate = 0x10 };
}  // namespace fx

// Builds a request's body (after its type and id).
class Body {
  public:
    Body& u32(uint32_t v);
    Body& u64(uint64_t v);
    Body& str(std::string_view s);
    const std::string& bytes() const { return b_; }

  private:
    std::string b_;
};

// Reads a reply's body; a read past the end sets bad() and yields zeros.
class Reader {
  public:
    explicit Reader(std::string_view b) : b_(b) {}
    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    std::string str();
    bool bad() const { return bad_; }

  private:
    std::string_view b_;
    size_t at_ = 0;
    bool bad_ = false;
};

struct Attributes {
    bool hasSize = false, hasPermissions = false, hasTimes = false;
    uint64_t size = 0;
    uint32_t permissions = 0, modified = 0;
    bool folder() const { return hasPermissions && (permissions & 0170000) == 0040000; }
};
Attributes ReadAttributes(Reader& r);

struct Reply {
    uint8_t type = 0;
    std::string body;  // after the id
};

// The words for an SFTP status CODE ("permission denied", ...).
std::string_view StatusWords(uint32_t code);
// What a status reply other than Ok means: NoSuchFile, PermissionDenied, OpUnsupported and
// BadMessage are refusals; Failure a failure of the server; the connection codes a lost one.
ErrorKind KindOfStatus(uint32_t code);

class Channel {
  public:
    Channel(SshConnection& ssh, const WaitHook& hook, int replyMs)
        : ssh_(ssh), hook_(hook), replyMs_(replyMs) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // INIT and VERSION: the server's extensions.
    Result start();
    bool offers(const std::string& extension) const { return extensions_.count(extension) > 0; }

    // Queues a request of TYPE with BODY; its id.
    uint32_t send(uint8_t type, const std::string& body);
    // Moves data until the reply to ID is in, then hands it over.
    Result await(uint32_t id, Reply& reply);
    // send and await.
    Result call(uint8_t type, const std::string& body, Reply& reply);
    // A call whose answer is a status: Success for Ok, else the status as a result of
    // OPERATION, with the server's words.
    Result callStatus(const std::string& operation, uint8_t type, const std::string& body);
    // The status reply REPLY as a result of OPERATION (Protocol for another reply).
    static Result StatusOf(const std::string& operation, const Reply& reply);
    // Whether the channel broke (nothing more can be sent).
    bool broken() const { return broken_; }

  private:
    // One round: sends what is queued, reads what came. PROGRESS when bytes moved.
    Result pump(bool& progress);
    Result lost(Result why);

    SshConnection& ssh_;
    const WaitHook& hook_;
    int replyMs_;
    uint32_t nextId_ = 1;
    std::string out_;  // queued, not yet in the channel
    size_t outAt_ = 0;
    std::string in_;  // received, not yet a whole packet
    // What one read takes from the channel; left uninitialised, as every read overwrites it.
    static constexpr size_t kReadSize = 65536;
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    std::map<uint32_t, Reply> replies_;
    std::map<std::string, std::string> extensions_;
    bool broken_ = false;
    Deadline slice_{0};  // when the hook is due while data moves
    Result brokenBy_;
};

}  // namespace sftp
