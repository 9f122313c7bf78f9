#include "Channel.h"

#include <array>
#include <cctype>

namespace sftp {
namespace {

// The largest packet taken from a server: a directory listing or a status with a message;
// writes are sent in far smaller pieces.
constexpr uint32_t kMaxPacket = 1u << 20;

// How often a reply that keeps coming without a wait calls the host's hook.
constexpr int kHookSliceMs = 50;

void PutU32(std::string& b, uint32_t v) {
    const std::array<char, 4> bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                                    static_cast<char>(v >> 8), static_cast<char>(v)};
    b.append(bytes.data(), bytes.size());
}

uint32_t GetU32(std::string_view b) {
    return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (uint32_t{static_cast<unsigned char>(b[2])} << 8) |
           uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

Body& Body::u32(uint32_t v) {
    PutU32(b_, v);
    return *this;
}
Body& Body::u64(uint64_t v) {
    PutU32(b_, static_cast<uint32_t>(v >> 32));
    PutU32(b_, static_cast<uint32_t>(v));
    return *this;
}
Body& Body::str(std::string_view s) {
    PutU32(b_, static_cast<uint32_t>(s.size()));
    b_.append(s);
    return *this;
}

uint8_t Reader::u8() {
    if (bad_ || at_ + 1 > b_.size()) return bad_ = true, 0;
    return static_cast<uint8_t>(b_[at_++]);
}
uint32_t Reader::u32() {
    if (bad_ || at_ + 4 > b_.size()) return bad_ = true, 0;
    const uint32_t v = GetU32(b_.substr(at_));
    at_ += 4;
    return v;
}
uint64_t Reader::u64() {
    const uint64_t high = u32();
    return (high << 32) | u32();
}
std::string Reader::str() {
    const uint32_t n = u32();
    if (bad_ || n > b_.size() - at_) return bad_ = true, std::string();
    std::string s(b_.substr(at_, n));
    at_ += n;
    return s;
}

Attributes ReadAttributes(Reader& r) {
    Attributes a;
    const uint32_t flags = r.u32();
    if (flags & 0x1) a.hasSize = true, a.size = r.u64();
    if (flags & 0x2) r.u32(), r.u32();  // uid, gid
    if (flags & 0x4) a.hasPermissions = true, a.permissions = r.u32();
    if (flags & 0x8) a.hasTimes = true, r.u32(), a.modified = r.u32();
    if (flags & 0x80000000u) {
        for (uint32_t n = r.u32(); n > 0 && !r.bad(); --n) r.str(), r.str();
    }
    return a;
}

std::string_view StatusWords(uint32_t code) {
    switch (code) {
        case fx::Ok:
            return "done";
        case fx::Eof:
            return "end of file";
        case fx::NoSuchFile:
            return "no such file or folder";
        case fx::PermissionDenied:
            return "permission denied";
        case fx::Failure:
            return "failure";
        case fx::BadMessage:
            return "bad message";
        case fx::NoConnection:
            return "no connection";
        case fx::ConnectionLost:
            return "connection lost";
        case fx::OpUnsupported:
            return "operation not supported";
        default:
            return "unknown status";
    }
}

ErrorKind KindOfStatus(uint32_t code) {
    switch (code) {
        case fx::Ok:
            return ErrorKind::None;
        case fx::NoSuchFile:
        case fx::PermissionDenied:
        case fx::BadMessage:
        case fx::OpUnsupported:
            return ErrorKind::Refused;
        case fx::NoConnection:
        case fx::ConnectionLost:
            return ErrorKind::ConnectionLost;
        default:
            return ErrorKind::Failure;
    }
}

Result Channel::start() {
    std::string packet;
    PutU32(packet, 5);
    packet += static_cast<char>(fx::Init);
    PutU32(packet, 3);
    out_ += packet;
    Reply version;
    Result r = await(0, version);
    if (!r.ok()) return r;
    if (version.type != fx::Version)
        return lost(Result::Failure(ErrorKind::Protocol, "SFTP start: no version from the server"));
    Reader body(version.body);
    while (!body.bad()) {
        std::string name = body.str();
        std::string data = body.str();
        if (!body.bad()) extensions_[name] = data;
    }
    return Result::Success();
}

uint32_t Channel::send(uint8_t type, const std::string& body) {
    const uint32_t id = nextId_++;
    PutU32(out_, static_cast<uint32_t>(body.size() + 5));
    out_ += static_cast<char>(type);
    PutU32(out_, id);
    out_ += body;
    return id;
}

Result Channel::lost(Result why) {
    broken_ = true;
    brokenBy_ = why;
    return why;
}

Result Channel::pump(bool& progress) {
    progress = false;
    while (outAt_ < out_.size()) {
        size_t done = 0;
        const Io io = ssh_.write(out_.data() + outAt_, out_.size() - outAt_, done);
        if (io == Io::Error) return lost(ssh_.lastError());
        if (io != Io::Done) break;
        outAt_ += done;
        progress = true;
    }
    if (outAt_ == out_.size()) {
        out_.clear();
        outAt_ = 0;
    } else if (outAt_ > (1u << 20)) {
        out_.erase(0, outAt_);
        outAt_ = 0;
    }
    for (;;) {
        size_t done = 0;
        const Io io = ssh_.read(buffer_.get(), kReadSize, done);
        if (io == Io::Error) return lost(ssh_.lastError());
        if (io == Io::End)
            return lost(
                Result::Failure(ErrorKind::ConnectionLost, "SFTP: the server closed the channel"));
        if (io != Io::Done) break;
        in_.append(buffer_.get(), done);
        progress = true;
    }
    size_t at = 0;
    while (in_.size() - at >= 4) {
        const uint32_t length = GetU32(std::string_view(in_).substr(at));
        if (length < 1 || length > kMaxPacket)
            return lost(Result::Failure(ErrorKind::Protocol,
                                        "SFTP: a packet of " + std::to_string(length) + " bytes"));
        if (in_.size() - at - 4 < length) break;
        const std::string_view packet = std::string_view(in_).substr(at + 4, length);
        Reply reply;
        reply.type = static_cast<uint8_t>(packet[0]);
        uint32_t id = 0;
        if (reply.type != fx::Version) {
            if (packet.size() < 5)
                return lost(Result::Failure(ErrorKind::Protocol, "SFTP: a reply without an id"));
            id = GetU32(packet.substr(1));
            reply.body = std::string(packet.substr(5));
        } else {
            reply.body = std::string(packet.substr(5));  // after the version number
        }
        replies_[id] = std::move(reply);
        at += 4 + length;
    }
    in_.erase(0, at);
    return Result::Success();
}

Result Channel::await(uint32_t id, Reply& reply) {
    if (broken_) return brokenBy_;
    // Every reply awaited (each write of a transfer) gives the host its turn first.
    if (hook_ && hook_()) return lost(Result::Failure(ErrorKind::Cancelled, "cancelled"));
    // A reply that came with an earlier one needs no read, once everything queued is out.
    if (outAt_ == out_.size()) {
        const auto found = replies_.find(id);
        if (found != replies_.end()) {
            reply = std::move(found->second);
            replies_.erase(found);
            return Result::Success();
        }
    }
    slice_ = Deadline(kHookSliceMs);
    Deadline deadline(replyMs_);
    for (;;) {
        bool progress = false;
        Result r = pump(progress);
        if (!r.ok()) return r;
        const auto found = replies_.find(id);
        if (found != replies_.end()) {
            reply = std::move(found->second);
            replies_.erase(found);
            return Result::Success();
        }
        if (progress) {
            deadline = Deadline(replyMs_);
            // A transfer that never waits still gives the host its turn, and the stop order.
            if (hook_ && slice_.passed()) {
                slice_ = Deadline(kHookSliceMs);
                if (hook_()) return lost(Result::Failure(ErrorKind::Cancelled, "cancelled"));
            }
            continue;
        }
        r = ssh_.wait(deadline, hook_);
        if (!r.ok()) {
            if (r.kind == ErrorKind::Timeout)
                r.text =
                    "no answer from the server within " + std::to_string(replyMs_ / 1000) + " s";
            return lost(r);
        }
    }
}

Result Channel::call(uint8_t type, const std::string& body, Reply& reply) {
    return await(send(type, body), reply);
}

Result Channel::StatusOf(const std::string& operation, const Reply& reply) {
    if (reply.type != fx::Status)
        return Result::Failure(ErrorKind::Protocol,
                               operation + ": unexpected reply " + std::to_string(reply.type));
    Reader body(reply.body);
    const uint32_t code = body.u32();
    const std::string words = body.str();
    if (code == fx::Ok) return Result::Success();
    Result r{KindOfStatus(code), code, operation + ": " + std::string(StatusWords(code))};
    // The server's own words where they add to the code's ("Failure" does not).
    std::string lower = words;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!words.empty() && lower != StatusWords(code) && lower != "success")
        r.text += " (" + words + ")";
    return r;
}

Result Channel::callStatus(const std::string& operation, uint8_t type, const std::string& body) {
    Reply reply;
    Result r = call(type, body, reply);
    if (!r.ok()) return r;
    return StatusOf(operation, reply);
}

}  // namespace sftp
