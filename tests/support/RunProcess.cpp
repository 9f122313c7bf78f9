#include "support/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Starts ARGV with ACTIONS, which it destroys, also when the start fails.
pid_t Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    pid_t pid = -1;
    auto args = Argv(argv);
    const int rc = posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText, std::chrono::milliseconds timeout,
                         const std::string& cwd) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string& input = stdinText;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    try {
        pid = Spawn(argv, &actions);
    } catch (...) {
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        throw;
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    ProcessResult result;
    std::size_t written = 0;
    if (input.empty()) close(in[1]);
    int inFd = input.empty() ? -1 : in[1];
    // Non-blocking: a write larger than the pipe would otherwise wait for the child to read
    // while it waits for us to read its output, past the timeout.
    if (inFd >= 0) fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    int outFd = out[0], errFd = err[0];
    // A child that stops reading its input must not end the test with SIGPIPE: blocked in
    // this thread only, for the run, and a pending one taken back before the unblocking.
    sigset_t pipeSignal, maskBefore;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &maskBefore);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    while (outFd >= 0 || errFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outFd : errFd;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fd);
                fd = -1;
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            const bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
            if ((n <= 0 && !retry) || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
    if (timedOut) kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.exitCode = timedOut ? -1 : StatusOf(raw);
    return result;
}

Child::Child(const std::vector<std::string>& argv, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_ = Spawn(argv, &actions);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::WaitExit(std::chrono::milliseconds timeout, int& status) {
    int raw = 0;
    pid_t got = 0;
    const bool ended = WaitUntil(
        [&] {
            if (pid_ <= 0) return true;
            got = waitpid(pid_, &raw, WNOHANG);
            return got == pid_;
        },
        timeout);
    if (!ended) return false;
    if (got == pid_) {
        status = StatusOf(raw);
        pid_ = -1;
    }
    return true;
}

bool Child::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

bool Child::Running() {
    int status = 0;
    return !WaitExit(std::chrono::milliseconds(0), status);
}

const char* CtlPath() { return FTPCOURIER_CTL; }

}  // namespace testsupport
