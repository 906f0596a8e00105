// The benchmark's five measurements. Each prints one table; each throws
// BenchFailure when a transfer it makes does not end as the exchange says.
#ifndef VELMO_BENCH_SECTIONS_HPP
#define VELMO_BENCH_SECTIONS_HPP

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "quick_peer.hpp"
#include "transfers.hpp"
#include "velmo.h"

namespace velmo::bench {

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

// A line opened with velmo_open() on a fresh pseudo-terminal, with a quick
// peer on its master side. The time-out only bounds a failed exchange: the
// quick peer never keeps a due byte waiting.
struct Loopback {
    explicit Loopback(uint32_t timeout);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;
    PtyPair pty;
    QuickPeer peer{pty};
    int fd = -1;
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
