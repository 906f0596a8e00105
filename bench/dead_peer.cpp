// Dead-peer detection: a peer that falls silent in the middle of a payload,
// and how long after its last byte the receive gives up with status 7.
#include <algorithm>
#include <string>
#include <unistd.h>

#include "sections.hpp"
#include "table.hpp"

namespace velmo::bench {
namespace {

constexpr double kDetectionSlack = 0.050; // seconds beyond one time-out

struct Timeout {
    uint32_t tenths;
    int runs;
};

double seconds_of(uint32_t tenths) { return tenths / 10.0; }

// One receive whose peer stops after half the payload; the seconds from the
// peer's last write to the end of velmo_receive().
double time_to_detect(Loopback& line, const Transfer& t) {
    const Script script = silent_receive_script(t, t.payload.size() / 2);
    velmodata received{};
    line.peer.play(script);
    const int32_t result = velmo_receive(line.fd, &received, velmo_empty_status_callback);
    const Clock::time_point end = Clock::now();
    const bool peer_done = line.peer.finish();
    const int32_t status = received.status;
    release_received(received);
    if (!peer_done || result != 1 || status != VELMO_ST_IO_ERROR) {
        throw BenchFailure("a receive from a silent peer ended with status " +
                           std::to_string(status) + ", not 7");
    }
    return seconds_between(line.peer.last_write(), end);
}

// The floor the line sets: how long one bare read() on a silent line takes
// to give up.
double time_of_silent_read(const Loopback& line) {
    uint8_t byte;
    const Clock::time_point start = Clock::now();
    const ssize_t n = read(line.fd, &byte, 1);
    const Clock::time_point end = Clock::now();
    if (n != 0) throw BenchFailure("a read on a silent line delivered a byte");
    return seconds_between(start, end);
}

} // namespace

void dead_peer(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out) {
    const Transfer& t = transfers.at(1);
    Table table("Dead-peer detection: " + t.label + ", the peer silent after half the payload",
                {"line time-out", "runs", "silence to status 7 (median)", "slowest",
                 "one bare read() on a silent line (median)", "target <= time-out + 50 ms"});
    const std::vector<Timeout> timeouts =
        settings.quick ? std::vector<Timeout>{{1, 1}} : std::vector<Timeout>{{1, 7}, {10, 3}};
    for (const Timeout& timeout : timeouts) {
        Loopback line(timeout.tenths);
        std::vector<double> times;
        std::vector<double> bare;
        for (int i = 0; i < timeout.runs; ++i) {
            times.push_back(time_to_detect(line, t));
            bare.push_back(time_of_silent_read(line));
        }
        const double slowest = *std::max_element(times.begin(), times.end());
        const double limit = seconds_of(timeout.tenths) + kDetectionSlack;
        table.row({fixed(seconds_of(timeout.tenths), 1) + " s", std::to_string(timeout.runs),
                   fixed(median(times) * 1000.0, 1) + " ms", fixed(slowest * 1000.0, 1) + " ms",
                   fixed(median(bare) * 1000.0, 1) + " ms", verdict(slowest <= limit)});
    }
    table.print(out);
}

} // namespace velmo::bench
