#include "ftp/Transfer.h"

#include <algorithm>
#include <string>

#include "ftp/Session.h"
#include "ftp/Timeouts.h"

namespace ftp {
namespace {

constexpr int kAbortWaitMs = 5000;
constexpr int kFailureReplyWaitMs = 1000;
constexpr const char* kCutWithoutTlsClose =
    "data connection: the data ended without the TLS close (cut short?)";

}  // namespace

Transfer::~Transfer() { abort(); }

Result Transfer::start(Session& session, std::string_view remoteName, Direction direction,
                       bool binary, int64_t restartAt) {
    if (mSession) return Result::Failure(ErrorKind::TransferInProgress);
    if (remoteName.empty()) return Result::Failure(ErrorKind::InvalidText);
    if (Result result = session.prepare({remoteName}); !result.ok()) return result;
    ControlConnection& control = session.mControl;
    if (Result result = control.setType(binary ? 'I' : 'A'); !result.ok()) return result;
    if (restartAt > 0) {
        Reply r;
        if (Result result = control.expect("REST " + std::to_string(restartAt), 3, r);
            !result.ok()) {
            return result;
        }
    }
    mWriting = direction == Direction::Upload;
    mFailed = false;
    const std::string command = std::string(mWriting ? "STOR " : "RETR ") + std::string(remoteName);
    if (Result result = control.openData(command, mData, mCompleted); !result.ok()) return result;
    mAtEnd = mCompleted;
    mSession = &session;
    session.mTransfer = this;
    return Result::Success();
}

Result Transfer::write(const char* data, size_t n) {
    if (!mSession || !mWriting) return Result::Failure(ErrorKind::NoSession);
    if (mFailed || mCompleted) return Result::Failure(ErrorKind::ConnectionLost);
    const net::IoStatus s = mData->write(data, n, GetTimeouts().dataMs);
    if (s != net::IoStatus::Ok) return explainBrokenTransfer(s);
    return Result::Success();
}

int64_t Transfer::unacknowledged() const {
    return mSession && mWriting && mData ? static_cast<int64_t>(mData->unacknowledged()) : 0;
}

Result Transfer::read(char* out, size_t n, size_t& got) {
    got = 0;
    if (!mSession || mWriting) return Result::Failure(ErrorKind::NoSession);
    if (mFailed) return Result::Failure(ErrorKind::ConnectionLost);
    const int dataMs = GetTimeouts().dataMs;
    while (got < n && !mAtEnd) {
        size_t part = 0;
        net::IoStatus s = mData->receiveSome(out + got, n - got, dataMs, part);
        if (s == net::IoStatus::Closed && part == 0) {
            mAtEnd = true;
            break;
        }
        if (s != net::IoStatus::Ok) return explainBrokenTransfer(s);
        got += part;
    }
    return Result::Success();
}

Result Transfer::explainBrokenTransfer(net::IoStatus s) {
    mFailed = true;
    Result result = s == net::IoStatus::Truncated
                        ? Result::Failure(ErrorKind::TlsData, kCutWithoutTlsClose)
                        : ResultOf(s);
    Reply r;
    if (s != net::IoStatus::Timeout &&
        mSession->mControl.readReply(r, std::min(GetTimeouts().replyMs, kFailureReplyWaitMs))
            .ok()) {
        mCompleted = true;
        if (r.code >= 400) result = Result::Refused(r.code, r.text);
    }
    return result;
}

void Transfer::abort() {
    if (!mSession) return;
    if (mData) mData->reset();
    if (!mCompleted) {
        Reply r;
        mSession->mControl.readReply(r, std::min(GetTimeouts().replyMs, kAbortWaitMs));
        mCompleted = true;
    }
    detach();
}

void Transfer::endForClosedSession() { abort(); }

void Transfer::detach() {
    if (mSession && mSession->mTransfer == this) mSession->mTransfer = nullptr;
    mSession = nullptr;
}

Result Transfer::finish() {
    if (!mSession) return Result::Failure(ErrorKind::NoSession);
    if (mFailed) {
        abort();
        return Result::Failure(ErrorKind::ConnectionLost);
    }
    const Timeouts t = GetTimeouts();
    if (!mData) {
        // The server answered 2xx before any data connection was made: nothing to end.
    } else if (mWriting) {
        net::IoStatus s = mData->flush(t.dataMs);
        // On a slow link the send queue still holds seconds of data here; the reply
        // timeout starts once the server has it all.
        if (s == net::IoStatus::Ok) s = mData->drain(t.dataMs);
        if (s != net::IoStatus::Ok) {
            Result result = explainBrokenTransfer(s);
            abort();
            return result;
        }
        mData->close();
    } else {
        if (!mAtEnd) {
            // All bytes asked for were read; the data should end here.
            char probe;
            size_t got = 0;
            net::IoStatus s = mData->receiveSome(&probe, 1, t.dataMs, got);
            if (s == net::IoStatus::Truncated) {
                Result result = explainBrokenTransfer(s);
                abort();
                return result;
            }
            mAtEnd = s == net::IoStatus::Closed && got == 0;
        }
        if (mAtEnd) {
            mData->close();
        } else {
            mData->reset();  // stopped early: the server must not think we took it all
        }
    }
    Session& session = *mSession;
    detach();
    if (mCompleted) return Result::Success();
    Reply r;
    Result result = session.mControl.readReply(r, t.replyMs);
    mCompleted = true;
    if (!result.ok()) return result;
    return r.code / 100 == 2 ? Result::Success() : Result::Refused(r.code, r.text);
}

}  // namespace ftp
