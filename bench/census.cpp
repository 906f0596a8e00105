// SPDX-License-Identifier: MIT
// What one transfer costs in heap allocations and system calls, counted by
// the test kit's interposed functions. census_test holds the counts the
// protocol fixes; this prints them beside the hand-written loops'.
#include <functional>
#include <string>

#include "sections.hpp"
#include "support/counting.hpp"
#include "table.hpp"

namespace velmo::bench {
namespace {

using velmo::test::count_calls;
using velmo::test::Counts;

// Plays each transfer's script on a loopback peer, makes one call under the counting kit and turns
// the counts into table rows. Both sections pass their calls through count_one, which also checks
// that both sides finished, so a row is added only for exchanges that completed. One loopback
// serves all the transfers of a section, one after another.
constexpr uint32_t kLineTimeout = 10; // tenths of a second

// Runs `call` once against the peer playing `script` and counts it.
Counts count_one(Loopback& loop, const Script& script, const std::function<bool()>& call,
                 const char* what, const velmodata* record = nullptr) {
    // Setting the script stays outside the counted lambda, so its own work is not charged to the
    // call.
    loop.peer().play(script);
    const velmo::test::Counted counted = count_calls([&] { return call() ? 1 : 0; });
    // finish() is called whether or not the call succeeded; a failure on either side throws, so no
    // counts come back from a broken exchange.
    check_exchange(counted.result == 1, loop.peer().finish(), what, record);
    return counted.counts;
}

// Finds the name's allocation by comparing addresses, so it has to run before release_received()
// clears the pointer. Only the kept blocks are searched; without a match the result is 0.
std::size_t name_block_bytes(const Counts& c, const velmodata& received) {
    for (std::size_t i = 0; i < c.kept_blocks; ++i) {
        if (c.blocks[i].block == received.name) return c.blocks[i].bytes;
    }
    return 0;
}

std::string calls_text(const Counts& c) {
    return std::to_string(c.reads) + " / " + std::to_string(c.writes) + " / " +
           std::to_string(c.drains);
}

std::string per_byte(const Counts& c, std::size_t payload) {
    // Counts the calls of the whole exchange, not just those that move payload: 96 reads, 32
    // writes and no drains over 64 payload bytes give 2.
    const double calls = static_cast<double>(c.reads + c.writes + c.drains);
    return fixed(calls / static_cast<double>(payload), 3);
}

} // namespace

void memory(std::vector<Transfer>& transfers, std::ostream& out) {
    Table table("Memory: heap bytes allocated by one transfer",
                {"record", "payload B", "receive: blocks", "receive: bytes",
                 "of which payload + name", "send: blocks", "send: bytes"});
    Loopback loop(kLineTimeout);
    for (Transfer& t : transfers) {
        velmodata received{};
        const Counts got = count_one(
            loop, receive_script(t), [&] { return library_receive(loop.fd(), received); },
            "velmo_receive", &received);
        velmodata record = send_record(t);
        const Counts sent = count_one(
            loop, send_script(t), [&] { return library_send(loop.fd(), record); }, "velmo_send",
            &record);
        table.row({t.label, std::to_string(t.payload.size()), std::to_string(got.allocations),
                   std::to_string(got.allocated_bytes),
                   std::to_string(received.length) + " + " +
                       std::to_string(name_block_bytes(got, received)),
                   std::to_string(sent.allocations), std::to_string(sent.allocated_bytes)});
        // Must follow the row above, which still reads the record's length and the address of its
        // name.
        release_received(received);
    }
    table.print(out);
}

void system_calls(std::vector<Transfer>& transfers, std::ostream& out) {
    Table table("System calls: reads / writes / drains for one transfer",
                {"record", "direction", "library", "hand loop", "library calls per payload byte"});
    Loopback loop(kLineTimeout);
    for (Transfer& t : transfers) {
        HandLoop hand(t);
        const std::size_t n = t.payload.size();

        velmodata record = send_record(t);
        // One script serves the library and the hand loop, so the two counts in a row stand for
        // the same exchange.
        const Script sending = send_script(t);
        const Counts sent = count_one(
            loop, sending, [&] { return library_send(loop.fd(), record); }, "velmo_send", &record);
        const Counts hand_sent = count_one(
            loop, sending, [&] { return hand.send(loop.fd()); }, "the hand-written send");
        table.row({t.label, "send", calls_text(sent), calls_text(hand_sent), per_byte(sent, n)});

        velmodata received{};
        const Script receiving = receive_script(t);
        const Counts got = count_one(
            loop, receiving, [&] { return library_receive(loop.fd(), received); }, "velmo_receive",
            &received);
        // Falls between two counted calls, so the frees belong to neither; the row below needs
        // only the counts, not the record.
        release_received(received);
        const Counts hand_got = count_one(
            loop, receiving, [&] { return hand.receive(loop.fd()); }, "the hand-written receive");
        table.row({t.label, "receive", calls_text(got), calls_text(hand_got), per_byte(got, n)});
    }
    table.print(out);
}

} // namespace velmo::bench
