// SPDX-License-Identifier: MIT
#include "fault_relay.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace velmo::test::faults {

namespace {

using Clock = std::chrono::steady_clock;

// How often the relay looks whether the host opened its line: the library
// sets the line up right after its open, and a device that opens a session
// then must hear of it well within the shortest time-out (0.1 s).
constexpr int kLookEveryMs = 1;
constexpr std::size_t kChunk = 512;

bool nothing_yet(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The device's line as velmo_open() sets it up (raw, 9600 baud 8N2, input
// waiting on it discarded), but without blocking and closed on exec.
int open_like_a_host(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    t.c_iflag = IGNPAR;
    t.c_cflag = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1; // without a byte a read says EAGAIN, not end-of-file
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

} // namespace

std::string_view fault_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::none:
        return "none";
    case FaultKind::drop:
        return "drop a byte";
    case FaultKind::duplicate:
        return "duplicate a byte";
    case FaultKind::flip:
        return "flip a bit";
    case FaultKind::insert:
        return "insert a stray byte";
    case FaultKind::stall:
        return "stall past the time-out";
    case FaultKind::hang_up:
        return "hang up";
    }
    return "?";
}

std::string_view way_name(Way way) {
    return way == Way::to_device ? "to the device" : "to the host";
}

std::string describe(const Fault& f) {
    const std::string byte = "byte " + std::to_string(f.at) + " " + std::string(way_name(f.way));
    switch (f.kind) {
    case FaultKind::none:
        return "no fault";
    case FaultKind::drop:
        return "drop " + byte;
    case FaultKind::duplicate:
        return "send " + byte + " twice";
    case FaultKind::flip:
        return "flip bit " + std::to_string(f.value & 7) + " of " + byte;
    case FaultKind::insert:
        return "insert a stray byte " + std::to_string(f.value) + " before " + byte;
    case FaultKind::stall:
        return "hold " + byte + " and the rest back " + std::to_string(f.hold.count()) + " ms";
    case FaultKind::hang_up:
        return "hang up at " + byte;
    }
    return "?";
}

FaultRelay::FaultRelay(std::string device_path, Fault fault)
    : device_path_(std::move(device_path)), fault_(fault) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
    }
    thread_ = std::thread([this] { run(); });
}

FaultRelay::~FaultRelay() {
    stop();
    close_device();
    for (const int fd : wake_) close(fd);
}

void FaultRelay::stop() {
    stopping_.store(true);
    const uint8_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &one, 1);
    if (thread_.joinable()) thread_.join();
}

std::size_t FaultRelay::taken(Way way) const {
    return taken_[static_cast<std::size_t>(way)].load();
}

void FaultRelay::run() {
    while (!stopping_.load() && step()) {
    }
}

// One round: an open passed on, a wait for bytes, bytes taken and given.
// False once the line is hung up or a side has gone.
bool FaultRelay::step() {
    pass_on_open();
    const Clock::time_point now = Clock::now();
    const auto wants_out = [now](const Queue& q) {
        return !q.bytes.empty() && now >= q.held_until ? POLLOUT : 0;
    };
    // A side is read only once what it sent before has gone on: the relay
    // holds no more than a line would, so a sender that runs ahead of its
    // receiver waits, as it does on a direct line.
    const auto wants_in = [](const Queue& q) { return q.bytes.empty() ? POLLIN : 0; };
    pollfd fds[3] = {
        {wake_[0], POLLIN, 0},
        {host_.master(), static_cast<short>(wants_in(to_device_) | wants_out(to_host_)), 0},
        {device_, static_cast<short>(wants_in(to_host_) | wants_out(to_device_)), 0},
    };
    if (poll(fds, 3, kLookEveryMs) < 0 && errno != EINTR) return false;
    if (fds[0].revents & POLLIN) return false;
    if ((fds[1].revents & POLLIN) && !take_chunk(host_.master(), Way::to_device)) return false;
    if (device_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) &&
        !take_chunk(device_, Way::to_host)) {
        hang_up(); // the device went away: so does the host's line
        return false;
    }
    if (hung_up_) return false;
    return give(device_, to_device_) && give(host_.master(), to_host_);
}

// velmo_open() sets two stop bits, which nothing on a pseudo-terminal
// depends on: once the host set them, the relay clears them (to see the next
// open) and opens the device's line afresh as the host would. What waited
// for the host is dropped, as the host's open discards it.
void FaultRelay::pass_on_open() {
    termios t{};
    if (host_.master() < 0 || tcgetattr(host_.master(), &t) != 0 || !(t.c_cflag & CSTOPB)) return;
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(host_.master(), TCSANOW, &t);
    opens_.fetch_add(1);
    to_host_.bytes.clear();
    close_device();
    if (!open_device()) hang_up();
}

bool FaultRelay::open_device() {
    device_ = open_like_a_host(device_path_);
    return device_ >= 0;
}

void FaultRelay::close_device() {
    if (device_ >= 0) close(device_);
    device_ = -1;
}

void FaultRelay::hang_up() {
    host_.hang_up();
    close_device();
    hung_up_ = true;
}

// What waits on `from`, a chunk at most; false when that side has gone.
bool FaultRelay::take_chunk(int from, Way way) {
    uint8_t chunk[kChunk];
    const ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && nothing_yet(errno)) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n && !hung_up_; ++i) take(way, chunk[i]);
    return true;
}

void FaultRelay::take(Way way, uint8_t byte) {
    Queue& queue = way == Way::to_device ? to_device_ : to_host_;
    const std::size_t index = taken_[static_cast<std::size_t>(way)].fetch_add(1);
    if (fault_.kind == FaultKind::none || fault_.way != way || index != fault_.at) {
        queue.bytes.push_back(byte);
        return;
    }
    struck_.store(true);
    switch (fault_.kind) {
    case FaultKind::none:
    case FaultKind::drop:
        break;
    case FaultKind::duplicate:
        queue.bytes.push_back(byte);
        queue.bytes.push_back(byte);
        break;
    case FaultKind::flip:
        queue.bytes.push_back(static_cast<uint8_t>(byte ^ (1u << (fault_.value & 7))));
        break;
    case FaultKind::insert:
        queue.bytes.push_back(fault_.value);
        queue.bytes.push_back(byte);
        break;
    case FaultKind::stall:
        // The bytes before it go out first; it and all after it wait.
        give(way == Way::to_device ? device_ : host_.master(), queue);
        queue.bytes.push_back(byte);
        queue.held_until = Clock::now() + fault_.hold;
        break;
    case FaultKind::hang_up:
        // The line breaks after the bytes before it went out.
        give(device_, to_device_);
        give(host_.master(), to_host_);
        hang_up();
        break;
    }
}

// Writes what `queue` holds to `to` as far as it takes it; false when that
// side has gone.
bool FaultRelay::give(int to, Queue& queue) {
    if (to < 0 || Clock::now() < queue.held_until) return true;
    while (!queue.bytes.empty()) {
        uint8_t chunk[kChunk];
        const std::size_t count = std::min(queue.bytes.size(), sizeof chunk);
        std::copy_n(queue.bytes.begin(), count, chunk);
        const ssize_t n = write(to, chunk, count);
        if (n < 0 && nothing_yet(errno)) return true;
        if (n <= 0) return false;
        queue.bytes.erase(queue.bytes.begin(), queue.bytes.begin() + n);
    }
    return true;
}

} // namespace velmo::test::faults
