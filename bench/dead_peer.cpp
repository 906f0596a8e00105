// SPDX-License-Identifier: MIT
// Dead-peer detection: a peer that falls silent in the middle of a payload,
// and how long after its last byte the receive gives up with
// VELMO_ST_IO_ERROR.
#include <algorithm>
#include <string>
#include <unistd.h>

#include "sections.hpp"
#include "table.hpp"
#include "velmo.hpp"

namespace velmo::bench {
namespace {

struct Timeout {
    uint32_t tenths;
    int runs;
};

double seconds_of(uint32_t tenths) { return tenths / 10.0; }

// One receive whose peer stops after half the payload; the seconds from the
// peer's last write to the end of velmo_receive().
double time_to_detect(Loopback& loop, const Transfer& t) {
    const Script script = silent_receive_script(t, t.payload.size() / 2);
    velmodata received{};
    loop.peer().play(script);
    const int32_t result = velmo_receive(loop.fd(), &received, velmo_empty_status_callback);
    const Clock::time_point end = Clock::now();
    const bool peer_done = loop.peer().finish();
    const int32_t status = received.status;
    release_received(received);
    if (!peer_done || result != 1 || status != VELMO_ST_IO_ERROR) {
        throw BenchFailure("a receive from a silent peer ended with " +
                           std::string(velmo::status_name(status)) + ", not VELMO_ST_IO_ERROR");
    }
    return seconds_between(loop.peer().last_write(), end);
}

// The floor the line sets: how long one bare read() on a silent line takes
// to give up.
double time_of_silent_read(const Loopback& loop) {
    uint8_t byte;
    const Clock::time_point start = Clock::now();
    const ssize_t n = read(loop.fd(), &byte, 1);
    const Clock::time_point end = Clock::now();
    if (n != 0) throw BenchFailure("a read on a silent line delivered a byte");
    return seconds_between(start, end);
}

} // namespace

void dead_peer(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out) {
    const Transfer& t = transfers.at(1);
    Table table("Dead-peer detection: " + t.label + ", the peer silent after half the payload",
                {"line time-out", "runs", "silence to VELMO_ST_IO_ERROR (median)", "slowest",
                 "one bare read() on a silent line (median)"});
    const std::vector<Timeout> timeouts =
        settings.quick ? std::vector<Timeout>{{1, 1}} : std::vector<Timeout>{{1, 7}, {10, 3}};
    for (const Timeout& timeout : timeouts) {
        Loopback loop(timeout.tenths);
        std::vector<double> times;
        std::vector<double> bare;
        for (int i = 0; i < timeout.runs; ++i) {
            times.push_back(time_to_detect(loop, t));
            bare.push_back(time_of_silent_read(loop));
        }
        const double slowest = *std::max_element(times.begin(), times.end());
        table.row({fixed(seconds_of(timeout.tenths), 1) + " s", std::to_string(timeout.runs),
                   fixed(median(times) * 1000.0, 1) + " ms", fixed(slowest * 1000.0, 1) + " ms",
                   fixed(median(bare) * 1000.0, 1) + " ms"});
    }
    table.print(out);
}

} // namespace velmo::bench
