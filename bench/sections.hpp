// SPDX-License-Identifier: MIT
// The benchmark's five measurements. Each prints one table of figures; each
// throws BenchFailure when a transfer it makes does not end as the exchange
// says.
#ifndef VELMO_BENCH_SECTIONS_HPP
#define VELMO_BENCH_SECTIONS_HPP

#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "support/pty_line.hpp"
#include "support/scripted_peer.hpp"
#include "transfers.hpp"
#include "velmo.h"

namespace velmo::bench {

using Clock = std::chrono::steady_clock;

class BenchFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Settings {
    bool quick = false; // a smoke run: few repetitions, the shortest records at line speed
};

void loop_overhead(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out);
void line_speed(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out);
void dead_peer(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out);
void memory(std::vector<Transfer>& transfers, std::ostream& out);
void system_calls(std::vector<Transfer>& transfers, std::ostream& out);

// A line on a fresh pseudo-terminal with the test kit's scripted peer on its
// master side, reading in batches so that the timings show the library's
// side. The time-out only bounds a failed exchange: the peer never keeps a
// due byte waiting.
class Loopback {
  public:
    explicit Loopback(uint32_t timeout);
    int fd() const { return line_.fd; }
    velmo::test::ScriptedPeer& peer() { return peer_; }

  private:
    velmo::test::PtyLine line_;
    velmo::test::ScriptedPeer peer_;
};

// The library's transfers with the ready-made callback; true when they end
// with VELMO_ST_DONE.
bool library_send(int fd, velmodata& record);
bool library_receive(int fd, velmodata& record);
// Releases what a receive stored in the record and clears it.
void release_received(velmodata& record);

// Throws BenchFailure naming `what`, the library's status (when `record` is
// given) and whether the peer saw its script through, unless both succeeded.
void check_exchange(bool call_ok, bool peer_ok, const char* what, const velmodata* record);

double seconds_between(Clock::time_point from, Clock::time_point to);
double median(std::vector<double> values);

} // namespace velmo::bench

#endif
