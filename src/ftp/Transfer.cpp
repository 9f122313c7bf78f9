#include "Transfer.h"

#include <algorithm>
#include <string>

#include "ControlConnection.h"
#include "Session.h"
#include "Timeouts.h"

namespace ftp {
namespace {

constexpr int kAbortWaitMs = 5000;
constexpr int kFailureReplyWaitMs = 1000;
// Uploads up to this size go out right behind their command: they stay in the data
// connection's write buffer (64 KiB) until finish(), so nothing waits on the server's
// window before its reply is read.
constexpr int64_t kEarlyDataMax = 60 * 1024;
constexpr const char* kCutWithoutTlsClose =
    "data connection: the data ended without the TLS close (cut short?)";

}  // namespace

Transfer::~Transfer() { abort(); }

Result Transfer::start(Session& session, std::string_view remoteName, Direction direction,
                       bool binary, int64_t restartAt, int64_t uploadBytes) {
    if (session_) return Result::Failure(ErrorKind::TransferInProgress);
    if (remoteName.empty()) return Result::Failure(ErrorKind::InvalidText);
    if (Result result = session.prepare({remoteName}); !result.ok()) return result;
    ControlConnection& control = session.control_;
    if (Result result = control.setType(binary ? 'I' : 'A'); !result.ok()) return result;
    if (restartAt > 0) {
        Reply r;
        if (Result result = control.expect("REST " + std::to_string(restartAt), 3, r);
            !result.ok()) {
            return result;
        }
    }
    writing_ = direction == Direction::Upload;
    failed_ = false;
    commandRefused_ = false;
    behindData_.clear();
    const std::string command = std::string(writing_ ? "STOR " : "RETR ") + std::string(remoteName);
    // Not for a resume: a refused resumed STOR is retried from the start before any data.
    preliminaryDue_ = writing_ && restartAt == 0 && uploadBytes >= 0 &&
                      uploadBytes <= kEarlyDataMax && control.takesEarlyData();
    if (preliminaryDue_) {
        completed_ = false;
        if (Result result = control.openDataEarly(command, data_); !result.ok()) return result;
    } else if (Result result = control.openData(command, data_, completed_); !result.ok()) {
        return result;
    }
    atEnd_ = completed_;
    session_ = &session;
    session.transfer_ = this;
    return Result::Success();
}

Result Transfer::write(const char* data, size_t n) {
    if (!session_ || !writing_) return Result::Failure(ErrorKind::NoSession);
    if (failed_ || completed_) return Result::Failure(ErrorKind::ConnectionLost);
    const net::IoStatus s = data_->write(data, n, GetTimeouts().dataMs);
    if (s != net::IoStatus::Ok) return explainBrokenTransfer(s);
    return Result::Success();
}

int64_t Transfer::unacknowledged() const {
    return session_ && writing_ && data_ ? static_cast<int64_t>(data_->unacknowledged()) : 0;
}

Result Transfer::read(char* out, size_t n, size_t& got) {
    got = 0;
    if (!session_ || writing_) return Result::Failure(ErrorKind::NoSession);
    if (failed_) return Result::Failure(ErrorKind::ConnectionLost);
    const int dataMs = GetTimeouts().dataMs;
    while (got < n && !atEnd_) {
        size_t part = 0;
        net::IoStatus s = data_->receiveSome(out + got, n - got, dataMs, part);
        if (s == net::IoStatus::Closed && part == 0) {
            atEnd_ = true;
            break;
        }
        if (s != net::IoStatus::Ok) return explainBrokenTransfer(s);
        got += part;
    }
    return Result::Success();
}

Result Transfer::explainBrokenTransfer(net::IoStatus s) {
    failed_ = true;
    Result result = s == net::IoStatus::Truncated
                        ? Result::Failure(ErrorKind::TlsData, kCutWithoutTlsClose)
                        : ResultOf(s);
    const bool sentEarly = writing_ && preliminaryDue_;
    Reply r;
    if (s != net::IoStatus::Timeout && readFinalReply(r, kFailureReplyWaitMs)) {
        if (r.code >= 400) result = Result::Refused(r.code, r.text);
    } else if (s != net::IoStatus::Timeout && sentEarly) {
        // Sent ahead of its command's reply, the data met a closed connection, and no verdict
        // came (at most the 150 of a server now waiting for another connection): the server
        // dropped it. A busy machine can see that end before the last write. The upload goes
        // again, after its reply.
        session_->control_.earlyDataDropped();
    }
    return result;
}

bool Transfer::readFinalReply(Reply& r, int waitMs) {
    ControlConnection& control = session_->control_;
    const int wait = std::min(GetTimeouts().replyMs, waitMs);
    bool got = control.readReply(r, wait).ok();
    // Sent before its 150 was read: that comes first.
    if (got && std::exchange(preliminaryDue_, false)) {
        if (r.code / 100 == 1) {
            got = control.readReply(r, wait).ok();
        } else {
            commandRefused_ = r.code >= 400;
        }
    }
    completed_ = got;
    return got;
}

void Transfer::abort() {
    if (!session_) return;
    if (data_) data_->reset();
    if (!completed_) {
        Reply r;
        readFinalReply(r, kAbortWaitMs);
        completed_ = true;
    }
    detach();
}

void Transfer::endForClosedSession() { abort(); }

void Transfer::detach() {
    if (session_ && session_->transfer_ == this) session_->transfer_ = nullptr;
    session_ = nullptr;
}

Result Transfer::finish() {
    if (!session_) return Result::Failure(ErrorKind::NoSession);
    if (failed_) {
        abort();
        return Result::Failure(ErrorKind::ConnectionLost);
    }
    const Timeouts t = GetTimeouts();
    if (!data_) {
        // The server answered 2xx before any data connection was made: nothing to end.
    } else if (writing_) {
        // The end of the data goes right behind its last bytes, and the server's verdict
        // is what says it has them all: no wait for their acknowledgement first.
        if (const net::IoStatus s = data_->endSending(t.dataMs); s != net::IoStatus::Ok) {
            Result result = explainBrokenTransfer(s);
            abort();
            return result;
        }
        Session& session = *session_;
        if (!behindData_.empty()) session.control_.sendBehindData(behindData_);
        Reply r;
        net::Stream* const sentEarly = preliminaryDue_ ? data_.get() : nullptr;
        if (std::exchange(preliminaryDue_, false)) {
            Result result = session.control_.readPreliminary(r, *data_);
            if (!result.ok() || r.code / 100 != 1) {
                commandRefused_ = result.ok() && r.code >= 400;
                completed_ = true;  // or the control connection is broken
                abort();
                if (!result.ok()) return result;
                return r.code / 100 == 2 ? Result::Success() : Result::Refused(r.code, r.text);
            }
        }
        // On a slow link the send queue still holds seconds of data here.
        Result result = session.control_.readReplyAfterData(
            r, [this] { return data_->refreshUnacknowledged(); }, sentEarly);
        completed_ = true;  // or the control connection is broken, and no reply is due
        if (!result.ok()) {
            abort();
            return result;
        }
        data_->close();
        detach();
        return r.code / 100 == 2 ? Result::Success() : Result::Refused(r.code, r.text);
    } else {
        if (!atEnd_) {
            // All bytes asked for were read; the data should end here.
            char probe;
            size_t got = 0;
            net::IoStatus s = data_->receiveSome(&probe, 1, t.dataMs, got);
            if (s == net::IoStatus::Truncated) {
                Result result = explainBrokenTransfer(s);
                abort();
                return result;
            }
            atEnd_ = s == net::IoStatus::Closed && got == 0;
        }
        if (atEnd_) {
            data_->close();
        } else {
            data_->reset();  // stopped early: the server must not think we took it all
        }
    }
    Session& session = *session_;
    detach();
    if (completed_) return Result::Success();
    Reply r;
    Result result = session.control_.readReply(r, t.replyMs);
    completed_ = true;
    if (!result.ok()) return result;
    return r.code / 100 == 2 ? Result::Success() : Result::Refused(r.code, r.text);
}

}  // namespace ftp
