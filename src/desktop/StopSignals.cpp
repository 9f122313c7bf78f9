#include "desktop/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace desktop {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the GUI thread. Both ends are non-blocking: a burst of
// signals that fills the pipe loses nothing, as one byte already wakes the loop.
int gPipe[2] = {-1, -1};

// The byte is the signal's number (all three are below 128).
void OnStopSignal(int signal) {
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = savedErrno;
}

// Empties the pipe; the first signal read, 0 when there was none.
int DrainPipe() {
    unsigned char buf[64];
    int first = 0;
    while (::read(gPipe[0], buf, sizeof buf) > 0) {
        if (first == 0) first = buf[0];
    }
    return first;
}

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

void InstallStopSignals(std::function<void(int signal)> stop) {
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) Fail("cannot create pipe");
    // Owned by the application object, so it lives as long as the event loop can run.
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [stop = std::move(stop)] {
        const int signal = DrainPipe();
        if (signal != 0) stop(signal);
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Blocking calls resume after the handler; the socket layer retries its poll.
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) Fail("cannot install signal handler");
    }
}

}  // namespace desktop
