// SPDX-License-Identifier: MIT
#include "paced_port.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "velmo.h"
#include "wire.hpp"

namespace velmo::bench {
namespace {

// How often the carrying threads look at the stop request.
constexpr int kSliceMs = 10;

bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Writes all of `bytes` to a descriptor that may be non-blocking; false when
// the descriptor failed or `stop` was asked for.
bool write_all(int fd, const uint8_t* bytes, std::size_t count, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < count && !stop.load()) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kSliceMs);
        }
    }
    return done == count;
}

} // namespace

PacedPort::PacedPort() = default;

PacedPort::~PacedPort() {
    stop_.store(true);
    if (to_device_.joinable()) to_device_.join();
    if (to_host_.joinable()) to_host_.join();
    if (device_ >= 0) velmo_close(device_);
}

void PacedPort::connect(const std::string& device_path) {
    device_ = velmo_open(device_path.c_str(), 0);
    if (device_ < 0) throw std::runtime_error("cannot open the device's line " + device_path);
    to_device_ = std::thread([this] { carry_to_device(); });
    to_host_ = std::thread([this] { carry_to_host(); });
}

// One byte at a time, each sent one byte time after the later of the end of
// the byte before it and the moment it was written. A byte already waiting
// when the one before it has gone out was written earlier, so it follows at
// once; one that has to be waited for was written when the wait ends.
void PacedPort::carry_to_device() {
    using Clock = std::chrono::steady_clock;
    const auto byte_time = std::chrono::nanoseconds(wire::kByteTimeNs);
    Clock::time_point sent{};
    while (!stop_.load()) {
        const bool waiting = readable(host_.master(), 0);
        if (!waiting && !readable(host_.master(), kSliceMs)) continue;
        uint8_t byte;
        if (read(host_.master(), &byte, 1) != 1) continue;
        sent = (waiting ? sent : Clock::now()) + byte_time;
        std::this_thread::sleep_until(sent);
        if (!write_all(device_, &byte, 1, stop_)) return;
    }
}

void PacedPort::carry_to_host() {
    uint8_t buffer[256];
    while (!stop_.load()) {
        if (!readable(device_, kSliceMs)) continue;
        const ssize_t n = read(device_, buffer, sizeof buffer);
        if (n <= 0) continue;
        if (!write_all(host_.master(), buffer, static_cast<std::size_t>(n), stop_)) return;
    }
}

} // namespace velmo::bench
