// SPDX-License-Identifier: MIT
// The tap relay: a poll loop over the real line, the pseudo-terminal's
// master side and a wake-up pipe.
#include "trace/tap_relay.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace velmo::trace {

namespace {

using std::chrono::milliseconds;

// How often the observer hears that the line is quiet.
constexpr milliseconds kIdleAfter{50};
// After a stop request: how long the application must stay quiet, and the
// longest the relay goes on in any case.
constexpr milliseconds kStopQuiet{20};
constexpr milliseconds kStopAtMost{1000};
constexpr std::size_t kReadChunk = 256;

bool write_all(int fd, uint8_t byte) {
    for (;;) {
        const ssize_t n = write(fd, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

TapRelay::TapRelay(int line, ByteObserver* observer) : line_(line), observer_(observer) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create the relay's wake-up pipe");
    }
}

TapRelay::~TapRelay() {
    for (int fd : wake_) {
        if (fd >= 0) close(fd);
    }
}

void TapRelay::request_stop() {
    const uint8_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &one, 1);
}

void TapRelay::pass_opens_on(std::function<void()> reopen_line) {
    reopen_line_ = std::move(reopen_line);
    // Packet mode: every read of the master starts with a status byte, and the
    // application's flush of its input arrives as a status of its own.
    int on = 1;
    ioctl(pty_.master(), TIOCPKT, &on);
}

// One byte from the application: observed, then out on the line and
// drained. The observer hears of it first, as it hears of the device's bytes
// before the application can read them: whoever sees a byte arrive at the
// other end finds it observed already.
bool TapRelay::forward_from_host() {
    uint8_t packet[2];
    const ssize_t n = read(pty_.master(), packet, reopen_line_ ? 2 : 1);
    if (n < 1) return true; // nothing after all, or EAGAIN
    if (reopen_line_ && packet[0] != TIOCPKT_DATA) {
        if (packet[0] & TIOCPKT_FLUSHREAD) {
            to_host_.clear(); // waiting input of the application's, discarded by its open
            reopen_line_();
        }
        return true;
    }
    if (reopen_line_ && n != 2) return true;
    const uint8_t byte = reopen_line_ ? packet[1] : packet[0];
    if (observer_ != nullptr) observer_->byte(Side::Host, byte, Clock::now());
    if (!write_all(line_, byte)) return false;
    tcdrain(line_);
    return true;
}

// Whatever the device sent, queued for the application at once.
bool TapRelay::forward_from_line() {
    uint8_t buf[kReadChunk];
    const ssize_t n = read(line_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false; // hang-up (0) or EIO
    const Clock::time_point at = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
        if (observer_ != nullptr) observer_->byte(Side::Device, buf[i], at);
        to_host_.push_back(buf[i]);
    }
    flush_to_host();
    return true;
}

void TapRelay::flush_to_host() {
    while (!to_host_.empty()) {
        const uint8_t byte = to_host_.front();
        const ssize_t n = write(pty_.master(), &byte, 1);
        if (n != 1) return; // the application's side is full; poll says when to go on
        to_host_.pop_front();
    }
}

TapRelay::End TapRelay::run() {
    bool stopping = false;
    Clock::time_point quiet_until{}, stop_at{};
    for (;;) {
        pollfd fds[3] = {
            {line_, POLLIN, 0},
            {pty_.master(), static_cast<short>(POLLIN | (to_host_.empty() ? 0 : POLLOUT)), 0},
            {wake_[0], POLLIN, 0}};
        const int timeout = stopping ? ms_until(std::min(quiet_until, stop_at))
                                     : static_cast<int>(kIdleAfter.count());
        const int ready = poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) return End::LineGone;
        if (ready <= 0) {
            if (observer_ != nullptr) observer_->idle();
            if (stopping && Clock::now() >= std::min(quiet_until, stop_at)) return End::Stopped;
            continue;
        }
        if (fds[2].revents & POLLIN) {
            uint8_t drained[16];
            while (read(wake_[0], drained, sizeof drained) > 0) {
            }
            if (!stopping) stop_at = Clock::now() + kStopAtMost;
            stopping = true;
            quiet_until = Clock::now() + kStopQuiet;
        }
        if (fds[0].revents & POLLIN) {
            if (!forward_from_line()) return End::LineGone;
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return End::LineGone;
        }
        if (fds[1].revents & POLLOUT) flush_to_host();
        if (fds[1].revents & POLLIN) {
            if (!forward_from_host()) return End::LineGone;
            if (stopping) quiet_until = Clock::now() + kStopQuiet;
        }
        if (stopping && Clock::now() >= stop_at) return End::Stopped;
    }
}

} // namespace velmo::trace
