#include "Session.h"

#include <algorithm>
#include <vector>

#include "ReplyParse.h"
#include "Transfer.h"

namespace ftp {
namespace {

// Where CWD DIRECTORY from folder BASE leads, for a server that will not tell us: an
// empty BASE is the login folder, where a reopened connection starts anyway.
std::string JoinFolder(const std::string& base, std::string_view directory) {
    if (directory.empty()) return base;
    if (directory[0] == '/' || base.empty()) return std::string(directory);
    return base + (base.back() == '/' ? "" : "/") + std::string(directory);
}

// The size in a reply "213 12345" into OUT; false for any other reply.
bool SizeOf(const Reply& r, int64_t& out) {
    int64_t value = 0;
    size_t i = 4, digits = 0;
    for (; i < r.text.size() && r.text[i] >= '0' && r.text[i] <= '9' && digits < 18;
         ++i, ++digits) {
        value = value * 10 + (r.text[i] - '0');
    }
    if (r.code != 213 || digits == 0) return false;
    out = value;
    return true;
}

}  // namespace

Session::~Session() { close(); }

Result Session::open(std::string_view host, uint16_t port, std::string_view user,
                     std::string_view password, bool passive, const TlsSettings& tls) {
    close();
    if (HasControlCharacters(host) || HasControlCharacters(user) ||
        HasControlCharacters(password) || host.empty()) {
        return Result::Failure(ErrorKind::InvalidText);
    }
    LoginParams p;
    p.host = std::string(host);
    p.port = port == 0 ? 21 : port;
    p.user = std::string(user);
    p.password = std::string(password);
    p.passive = passive;
    p.tls = tls;
    control_.rememberDirectory({});
    Result result = control_.open(p);
    open_ = result.ok();
    return result;
}

void Session::close() {
    if (!open_) return;
    if (transfer_) transfer_->endForClosedSession();
    control_.close();
    open_ = false;
}

Result Session::prepare(std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
        if (HasControlCharacters(t)) return Result::Failure(ErrorKind::InvalidText);
    }
    if (!open_) return Result::Failure(ErrorKind::NoSession);
    if (transfer_) return Result::Failure(ErrorKind::TransferInProgress);
    return control_.ready();
}

Result Session::simple(std::string_view verb, std::string_view argument) {
    if (Result result = prepare({argument}); !result.ok()) return result;
    Reply r;
    return control_.expect(std::string(verb) + " " + std::string(argument), 2, r);
}

Result Session::rename(std::string_view existing, std::string_view newName, bool* sourceTaken) {
    if (sourceTaken) *sourceTaken = false;
    if (Result result = prepare({existing, newName}); !result.ok()) return result;
    // Pipelined where the server takes it: an RNTO behind a refused RNFR is refused in turn
    // (there is nothing to rename), so nothing else can be renamed. The next file's data
    // connection is asked for with them.
    std::vector<Reply> replies;
    if (Result result = control_.sequence(
            {{"RNFR " + std::string(existing), 3}, {"RNTO " + std::string(newName), 2}}, replies,
            true);
        !result.ok()) {
        return result;
    }
    const Reply& from = replies.at(0);
    if (from.code / 100 != 3) return Result::Refused(from.code, from.text);
    if (sourceTaken) *sourceTaken = true;
    if (replies.size() < 2) return Result::Failure(ErrorKind::BadReply);
    const Reply& to = replies[1];
    return to.code / 100 == 2 ? Result::Success() : Result::Refused(to.code, to.text);
}

Result Session::makeDirectory(std::string_view directory) { return simple("MKD", directory); }

Result Session::removeDirectory(std::string_view directory) { return simple("RMD", directory); }

Result Session::deleteFile(std::string_view name) { return simple("DELE", name); }

Result Session::changeDirectory(std::string_view directory) {
    if (Result result = simple("CWD", directory); !result.ok()) return result;
    // Learn the absolute folder, to come back to it when the connection is reopened.
    Reply r;
    std::string path;
    if (control_.command("PWD", r).ok() && r.code == 257 && QuotedPath(r.text, path)) {
        control_.rememberDirectory(path);
    } else {
        control_.rememberDirectory(JoinFolder(control_.directory(), directory));
    }
    return Result::Success();
}

Result Session::currentDirectory(std::string& out) {
    if (Result result = prepare({}); !result.ok()) return result;
    Reply r;
    if (Result result = control_.expect("PWD", 2, r); !result.ok()) return result;
    if (!QuotedPath(r.text, out)) return Result::Failure(ErrorKind::BadReply);
    return Result::Success();
}

Result Session::fileSize(std::string_view name, int64_t& out) {
    if (Result result = prepare({name}); !result.ok()) return result;
    if (Result result = control_.setType('I'); !result.ok()) return result;
    Reply r;
    if (Result result = control_.expect("SIZE " + std::string(name), 2, r); !result.ok()) {
        return result;
    }
    if (!SizeOf(r, out)) return Result::Failure(ErrorKind::BadReply);
    return Result::Success();
}

bool Session::sizeAnsweredBehindData(std::string_view name, int64_t& out) {
    Reply r;
    return !HasControlCharacters(name) &&
           control_.takeReplyBehindData("SIZE " + std::string(name), r) && SizeOf(r, out);
}

Result Session::fileFacts(std::string_view name, ListEntry& out) {
    if (Result result = prepare({name}); !result.ok()) return result;
    Reply r;
    if (Result result = control_.expect("MLST " + std::string(name), 2, r); !result.ok()) {
        return result;
    }
    // "250-Listing NAME", " type=file;size=123; NAME", "250 End": the facts line starts
    // with a space.
    for (size_t start = 0; start < r.text.size();) {
        const size_t end = std::min(r.text.find("\r\n", start), r.text.size());
        const std::string_view line(r.text.data() + start, end - start);
        if (line.size() > 1 && line[0] == ' ' && ParseMlsdLine(line.substr(1), out)) {
            return Result::Success();
        }
        start = end + 2;
    }
    return Result::Failure(ErrorKind::BadReply);
}

Result Session::check() {
    // prepare() reopens a connection that broke or that the server closed unasked.
    if (Result result = prepare({}); !result.ok()) return result;
    Reply r;
    if (control_.command("NOOP", r).ok()) return Result::Success();
    return control_.ready();
}

}  // namespace ftp
