#include "Mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace courier {

namespace {

// Without an eventfd (the descriptors used up) the owner looks this often.
constexpr int kPollMs = 20;

}  // namespace

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { deliver(); });
    } else {
        poll_.setInterval(kPollMs);
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { deliver(); });
        poll_.start();
    }
}

Mailbox::~Mailbox() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void Mailbox::post(std::function<void()> call) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    if (fd_ < 0) return;
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the owner is woken already.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void Mailbox::deliver() {
    if (fd_ >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }
    std::vector<std::function<void()>> calls;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls.swap(calls_);
    }
    for (const std::function<void()>& call : calls) call();
}

}  // namespace courier
