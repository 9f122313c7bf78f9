#pragma once
// The SSH side of a session (inside the library): a non-blocking TCP connection, the SSH
// handshake with modern algorithms only, the host key against the pin, the login, and the
// "sftp" subsystem's channel as a byte pipe. Every wait goes through Wait(). The SSH
// library's types stay in SshConnection.cpp.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "sftp/Session.h"

namespace sftp {

// A point in time that a wait must not pass.
class Deadline {
  public:
    explicit Deadline(int timeoutMs)
        : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    int msLeft() const;
    bool passed() const { return msLeft() == 0; }

  private:
    std::chrono::steady_clock::time_point at_;
};

enum class Io { Done, Again, End, Error };

class SshConnection {
  public:
    SshConnection();
    ~SshConnection();  // frees without a goodbye
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Connects, shakes hands, checks the host key into KEY, logs in and opens the channel.
    Result open(const OpenOptions& options, const WaitHook& hook, HostKey& key);
    // Moves up to SIZE bytes into the channel; DONE how many went. Never blocks.
    Io write(const char* data, size_t size, size_t& done);
    // Takes up to SIZE bytes from the channel; DONE how many came. Never blocks.
    Io read(char* data, size_t size, size_t& done);
    // Waits until the last Again can make progress, DEADLINE passes or the hook ends it.
    Result wait(const Deadline& deadline, const WaitHook& hook);
    // What the last Error was, as a result of OPERATION's kind.
    Result lastError() const;
    // A bounded goodbye (channel close, disconnect) where the connection is still sound.
    void close(int timeoutMs, const WaitHook& hook);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace sftp
