// SPDX-License-Identifier: MIT
#include "support/pty_line.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "velmo.h"

namespace velmo::test {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll() takes a negative time-out as waiting forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool ready(int fd, short events, int wait_ms) {
    pollfd p{fd, events, 0};
    // A hang-up or error alone does not count as ready; the requested event must be reported.
    return poll(&p, 1, wait_ms) == 1 && (p.revents & events) != 0;
}

} // namespace

PtyLine::PtyLine(uint32_t timeout) : fd(velmo_open(pty.path().c_str(), timeout)) {
    // The destructor does not run after this throw, so only an opened descriptor reaches
    // velmo_close().
    if (fd < 0) throw std::runtime_error("velmo_open failed on " + pty.path());
}

PtyLine::~PtyLine() { velmo_close(fd); }

void PtyLine::peer_sends(const Bytes& bytes) const { write_all(pty.master(), bytes); }

Bytes PtyLine::written() const { return read_waiting(pty.master()); }

void write_all(int fd, const Bytes& bytes, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN) {
            // EAGAIN means the line is full for now, so it falls through to the wait for room. The
            // deadline is set once for the whole write and is not renewed by progress.
            throw std::runtime_error("a write to the line failed");
        } else if (!ready(fd, POLLOUT, milliseconds_until(deadline))) {
            throw std::runtime_error("the line stayed full");
        }
    }
}

Bytes read_waiting(int fd) {
    Bytes out;
    // A negative descriptor gives an empty result.
    while (fd >= 0 && ready(fd, POLLIN, 0)) {
        uint8_t buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

Bytes read_within(int fd, std::size_t count, std::chrono::milliseconds deadline) {
    Bytes out;
    const Clock::time_point until = Clock::now() + deadline;
    while (out.size() < count && Clock::now() < until) {
        // The wait is the shorter of 100 ms and the time left: with 30 ms to go it polls for at
        // most 30.
        if (!ready(fd, POLLIN, std::min(100, milliseconds_until(until)))) continue;
        uint8_t buffer[512];
        // Capped at the bytes still missing, so anything beyond `count` stays in the line for the
        // next reader.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // A line's read may also end empty when its time-out passes.
        if (n > 0) out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

} // namespace velmo::test
