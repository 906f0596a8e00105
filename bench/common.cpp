// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdlib>
#include <string>

#include "sections.hpp"
#include "velmo.hpp"

namespace velmo::bench {

namespace {

// Holds what the sections share: setting up the loopback, reducing library calls to a yes or no,
// turning a failed exchange into a BenchFailure, freeing received records and small timing
// arithmetic.
velmo::test::PeerOptions batched() {
    velmo::test::PeerOptions options;
    options.batched_reads = true;
    return options;
}

} // namespace

Loopback::Loopback(uint32_t timeout) : line_(timeout), peer_(line_.pty, batched()) {}

bool library_send(int fd, velmodata& record) {
    // A return of 0 is not enough: the record's status must also say the transfer is done.
    return velmo_send(fd, &record, velmo_empty_status_callback) == 0 &&
           record.status == VELMO_ST_DONE;
}

bool library_receive(int fd, velmodata& record) {
    return velmo_receive(fd, &record, velmo_empty_status_callback) == 0 &&
           record.status == VELMO_ST_DONE;
}

void release_received(velmodata& record) {
    std::free(record.name);
    std::free(record.data);
    // Clears the freed pointers, so the record can be received into or released again.
    record = velmodata{};
}

void check_exchange(bool call_ok, bool peer_ok, const char* what, const velmodata* record) {
    if (call_ok && peer_ok) return;
    std::string message = std::string(what) + " did not complete";
    if (record != nullptr) message += ": " + std::string(velmo::status_name(record->status));
    if (!peer_ok) message += "; the peer did not see its exchange through";
    throw BenchFailure(message);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2, so
    // 3.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

} // namespace velmo::bench
