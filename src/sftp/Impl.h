#pragma once
// What a Session holds (inside the library): the SSH connection, the SFTP channel on it,
// the entered folder and the record of a cut delivery.
#include <cstdint>
#include <memory>
#include <string>

#include "Channel.h"
#include "SshConnection.h"
#include "sftp/Session.h"

namespace sftp {

struct Session::Impl {
    std::unique_ptr<SshConnection> ssh = std::make_unique<SshConnection>();
    std::unique_ptr<Channel> channel;  // set while a session is open
    WaitHook hook;
    HostKey key;
    std::string folder;
    int replyMs = Timeouts{}.replyMs;

    // The partial file a cut left, kept for the next delivery of the same local file as it
    // was then (size and modification time).
    struct Cut {
        std::string remote;
        int64_t localSize = 0, localModifiedNs = 0;
        bool renaming = false;  // cut during the rename: it may have been done
    } cut;
    int64_t lastResumeOffset = 0;
    std::string lastError;
    Session::Failure failure;

    // NAME relative to the entered folder (absolute names as they are).
    std::string full(const std::string& name) const;
    static bool IsPartialName(const std::string& remote);
    // Drops the connection when R broke the channel; R.
    Result settle(Result r);
    void drop();
    Result require() const;
    Result stat(const std::string& path, Attributes& attributes);
    Result openHandle(const std::string& operation, uint8_t type, const std::string& request,
                      std::string& handle);
    Result closeHandle(const std::string& operation, const std::string& handle);
    DeliveryResult deliver(const std::string& local, const std::string& remote,
                           const Progress& progress);
};

}  // namespace sftp
