// SPDX-License-Identifier: MIT
// Test kit: a line opened with velmo_open() on a real pseudo-terminal, whose
// master side the test, the benchmark or the fuzz target plays as the peer.
#ifndef VELMO_TEST_PTY_LINE_HPP
#define VELMO_TEST_PTY_LINE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pty_pair.hpp"
#include "support/bytes.hpp"

namespace velmo::test {

// The shortest line time-out, in tenths of a second: a read on a silent line
// gives up after 0.1 s.
inline constexpr uint32_t kShortestTimeout = 1;

// How long a write to a full line or a wait for bytes may take before the
// test kit gives up on it.
inline constexpr std::chrono::milliseconds kWaitBound{5000};

// The slave of a fresh pseudo-terminal pair, opened with velmo_open(). The
// master is non-blocking, so that no write of the peer's can hang; the pair
// keeps a slave descriptor of its own, so that the master sees no hang-up
// when the library closes the line.
class PtyLine {
  public:
    // Throws std::runtime_error when velmo_open() fails.
    explicit PtyLine(uint32_t timeout = kShortestTimeout);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // Queues `bytes` for the library to read, as the peer sends them.
    void peer_sends(const Bytes& bytes) const;
    // Every byte the library wrote that the peer has not read yet, without
    // waiting for more.
    Bytes written() const;

    velmo::pty::PtyPair pty{velmo::pty::PtyPair::Master::nonblocking};
    int fd = -1;
};

// Writes all of `bytes` to `fd`, waiting for room on a non-blocking
// descriptor for at most `bound` in all. Throws std::runtime_error when the
// descriptor fails or stays full.
void write_all(int fd, const Bytes& bytes, std::chrono::milliseconds bound = kWaitBound);

// Every byte waiting on `fd` now, without waiting for more.
Bytes read_waiting(int fd);

// Reads `count` bytes from `fd`; fewer when they do not come within
// `deadline` in all or the descriptor fails.
Bytes read_within(int fd, std::size_t count, std::chrono::milliseconds deadline);

} // namespace velmo::test

#endif
