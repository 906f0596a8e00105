// SPDX-License-Identifier: MIT
// The serial line: open it in the protocol's raw mode, drain it, close it;
// and the line's clock where the line does not drain.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "line.hpp"
#include "velmo.h"

namespace {

// 9600 baud, 8 data bits, no parity, 2 stop bits, receiver on, modem lines
// ignored; no input, output or line processing. The speed travels in c_cflag.
termios raw_line_settings(uint32_t timeout) {
    termios t{};
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VTIME] = static_cast<cc_t>(timeout & 0xFF);
    t.c_cc[VMIN] = timeout == 0 ? 1 : 0;
    return t;
}

#ifndef VELMO_EXTERNAL_LINE

// ---- The line's clock ---------------------------------------------------------
//
// tcdrain() returns at once on a pseudo-terminal, though its other end (a
// virtual device that takes bytes at the line's speed, or the bridge to a
// line on another machine) has not had them yet: the host may be far ahead
// of what a line at 9600 baud has carried, and a read's time-out would run
// out while the device is still busy with the host's bytes. So for each
// pseudo-terminal the library keeps when the line will have carried every
// byte written, and a read first waits, at most that long, for a byte to
// come. An answer that comes at once costs nothing; a real port drains, so
// none of this applies to it.

// Descriptors below this have a clock; others are read and written as on
// any line.
constexpr unsigned kClocks = 1024;

enum Kind : int8_t { kUnknown = 0, kDrains = 1, kPseudoTerminal = 2 };

struct LineClock {
    std::atomic<int8_t> kind{kUnknown};
    std::atomic<int64_t> carried_at_ns{0}; // on CLOCK_MONOTONIC
};

LineClock clocks[kClocks];

// UNIX 98 pseudo-terminal slaves (Linux's devices.txt, majors 136 to 143).
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kPtyMajors = 8;

bool is_pseudo_terminal(int fd) {
    struct stat st {};
    // Below the first major the difference wraps to a large number.
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           major(st.st_rdev) - kFirstPtyMajor < kPtyMajors;
}

// Whether the descriptor has a clock (a negative one has none either).
bool has_a_clock(int fd) { return static_cast<unsigned>(fd) < kClocks; }

LineClock* clock_of(int fd) {
    if (!has_a_clock(fd)) return nullptr;
    LineClock& c = clocks[fd];
    int8_t kind = c.kind.load(std::memory_order_relaxed);
    if (kind == kUnknown) {
        kind = is_pseudo_terminal(fd) ? kPseudoTerminal : kDrains;
        c.kind.store(kind, std::memory_order_relaxed);
    }
    return kind == kPseudoTerminal ? &c : nullptr;
}

// Forgets what the clock knew of a descriptor that is opened or closed.
void reset_clock(int fd) {
    if (!has_a_clock(fd)) return;
    clocks[fd].carried_at_ns.store(0, std::memory_order_relaxed);
    clocks[fd].kind.store(kUnknown, std::memory_order_relaxed);
}

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

#else

void reset_clock(int) {}

#endif

} // namespace

#ifndef VELMO_EXTERNAL_LINE

namespace velmo::line {

void count_written(int32_t fd) {
    LineClock* c = clock_of(fd);
    if (c == nullptr) return;
    const int64_t from = std::max(now_ns(), c->carried_at_ns.load(std::memory_order_relaxed));
    c->carried_at_ns.store(from + VELMO_LINE_BYTE_NS, std::memory_order_relaxed);
}

void wait_for_the_line(int32_t fd) {
    LineClock* c = clock_of(fd);
    if (c == nullptr) return;
    const int64_t lead = c->carried_at_ns.load(std::memory_order_relaxed) - now_ns();
    if (lead <= 0) return;
    // A byte that comes, the line's end or a signal ends the wait early; the
    // read that follows tells which. (poll() is not restarted after a
    // handler, whatever its flags; the read is when they ask for it.)
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>((lead + 999'999) / 1'000'000));
}

} // namespace velmo::line

#endif

extern "C" {

int32_t velmo_open(const char* devfile, uint32_t timeout) {
    if (devfile == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(devfile, O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    reset_clock(fd);
    const termios settings = raw_line_settings(timeout);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void velmo_close(int32_t fd) {
    reset_clock(fd);
    close(fd);
}

void _velmo_sync(int32_t fd) { velmo::line::drain(fd); }

} // extern "C"
