#include "line_end.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "log_lines.hpp"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After falling silent, the session ends once the host was quiet this long.
constexpr milliseconds kQuietEnd{300};
// How long a byte written to the master may take to reach the host's queue.
constexpr milliseconds kSettle{20};

bool nothing_to_read_yet(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EIO;
}

bool no_room_to_write_yet(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

SessionEnd line_failure() {
    return failed(std::string("the line failed: ") + std::strerror(errno));
}

SessionEnd stopped() { return {SessionEnd::Cause::stop_requested, {}}; }

} // namespace

LineEnd::LineEnd(Settings settings)
    : settings_(std::move(settings)), pair_(pty::PtyPair::Master::nonblocking) {}

bool LineEnd::opened() const {
    termios t{};
    return tcgetattr(pair_.master(), &t) == 0 && (t.c_cflag & CSTOPB) != 0;
}

void LineEnd::mark_unopened() const {
    termios t{};
    if (tcgetattr(pair_.master(), &t) != 0) return;
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(pair_.master(), TCSANOW, &t);
}

SessionResult<std::optional<uint8_t>> LineEnd::read_within(milliseconds wait, Within within) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (stop_requested()) return stopped();
        if (within == Within::session && opened()) {
            return SessionEnd{SessionEnd::Cause::host_reopened, {}};
        }
        uint8_t byte = 0;
        const ssize_t n = ::read(pair_.master(), &byte, 1);
        if (n == 1) {
            bytes_.fetch_add(1);
            if (settings_.on_byte) settings_.on_byte(false, byte);
            return std::optional<uint8_t>(byte);
        }
        if (n < 0 && !nothing_to_read_yet(errno)) return line_failure();
        const auto now = Clock::now();
        if (now >= deadline) return std::optional<uint8_t>();
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        pollfd p{pair_.master(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
        // With no host on the slave the master reports a hang-up at once.
        if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(kSlice);
    }
}

SessionResult<std::optional<uint8_t>> LineEnd::byte_within(milliseconds wait) {
    return read_within(wait, Within::between_sessions);
}

SessionResult<uint8_t> LineEnd::read(const char* what) {
    const SessionResult<std::optional<uint8_t>> byte = read_within(settings_.wait, Within::session);
    if (!byte) return byte.error();
    if (!*byte) return failed(std::string("the host fell silent waiting for ") + what);
    return **byte;
}

SessionResult<> LineEnd::read_into(std::span<uint8_t> bytes, const char* what) {
    for (uint8_t& slot : bytes) {
        const SessionResult<uint8_t> byte = read(what);
        if (!byte) return byte.error();
        slot = *byte;
    }
    return {};
}

SessionResult<> LineEnd::expect(uint8_t wanted, const char* what) {
    const SessionResult<uint8_t> byte = read(what);
    if (!byte) return byte.error();
    if (*byte != wanted) {
        return failed("the host sent " + shown_byte(*byte) + " instead of " + what);
    }
    return {};
}

// Only the device's own bytes are paced: the host's are paced by its line.
void LineEnd::pace_next_byte() {
    if (!settings_.pace) return;
    const auto now = Clock::now();
    if (next_byte_slot_ > now) std::this_thread::sleep_until(next_byte_slot_);
    next_byte_slot_ = std::max(next_byte_slot_, now) + std::chrono::nanoseconds(wire::kByteTimeNs);
}

SessionResult<> LineEnd::write(uint8_t byte) {
    if (settings_.silent_after && bytes_.load() >= *settings_.silent_after) {
        return SessionEnd{SessionEnd::Cause::fell_silent, {}};
    }
    pace_next_byte();
    const auto deadline = Clock::now() + settings_.wait;
    for (;;) {
        if (stop_requested()) return stopped();
        const ssize_t n = ::write(pair_.master(), &byte, 1);
        if (n == 1) break;
        if (n < 0 && !no_room_to_write_yet(errno)) return line_failure();
        if (Clock::now() >= deadline) return failed("the host stopped reading");
        pollfd p{pair_.master(), POLLOUT, 0};
        poll(&p, 1, static_cast<int>(kSlice.count()));
    }
    if (settings_.on_byte) settings_.on_byte(true, byte);
    bytes_.fetch_add(1);
    return {};
}

SessionResult<> LineEnd::write(std::span<const uint8_t> bytes) {
    for (const uint8_t byte : bytes) {
        if (SessionResult<> written = write(byte); !written) return written;
    }
    return {};
}

SessionResult<> LineEnd::discard_until_quiet() {
    for (;;) {
        const SessionResult<std::optional<uint8_t>> byte = read_within(kQuietEnd, Within::session);
        if (!byte) {
            if (byte.error().cause == SessionEnd::Cause::stop_requested) return byte.error();
            return {};
        }
        if (!*byte) return {};
    }
}

void LineEnd::let_host_read_the_rest() const {
    const auto until = Clock::now() + settings_.wait;
    std::this_thread::sleep_for(kSettle);
    int pending = 0;
    while (ioctl(pair_.slave(), FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < until &&
           !stop_requested()) {
        std::this_thread::sleep_for(kSlice);
    }
}

} // namespace velmo::peer
