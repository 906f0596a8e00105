// What one transfer costs in heap allocations and system calls, counted by
// the interposed functions of counting.cpp.
#include <functional>
#include <string>

#include "counting.hpp"
#include "sections.hpp"
#include "table.hpp"

namespace velmo::bench {
namespace {

constexpr uint32_t kLineTimeout = 10; // tenths of a second

// Runs `call` once against the peer playing `script` and counts it.
Counts count_one(QuickPeer& peer, const Script& script, const std::function<bool()>& call,
                 const char* what, const velmodata* record = nullptr) {
    peer.play(script);
    bool ok = false;
    Counts counts;
    {
        CountScope scope;
        ok = call();
        counts = scope.counts();
    }
    check_exchange(ok, peer.finish(), what, record);
    return counts;
}

// The only blocks a receive may allocate: the record's payload and name.
bool allocates_payload_and_name_only(const Counts& c, const velmodata& received) {
    if (c.allocations != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        const Allocation& a = c.first[i];
        const bool payload = a.block == received.data && a.bytes == received.length;
        const bool name = a.block == received.name;
        if (!payload && !name) return false;
    }
    return true;
}

std::size_t name_block_bytes(const Counts& c, const velmodata& received) {
    for (std::size_t i = 0; i < c.allocations && i < kAllocationsKept; ++i) {
        if (c.first[i].block == received.name) return c.first[i].bytes;
    }
    return 0;
}

std::string calls_text(std::uint64_t reads, std::uint64_t writes, std::uint64_t drains) {
    return std::to_string(reads) + " / " + std::to_string(writes) + " / " + std::to_string(drains);
}

std::string calls_text(const Counts& c) { return calls_text(c.reads, c.writes, c.drains); }
std::string calls_text(const Calls& c) { return calls_text(c.reads, c.writes, c.drains); }

bool same_calls(const Counts& counted, const Calls& required) {
    return counted.reads == required.reads && counted.writes == required.writes &&
           counted.drains == required.drains;
}

std::string per_byte(const Counts& c, std::size_t payload) {
    const double calls = static_cast<double>(c.reads + c.writes + c.drains);
    return fixed(calls / static_cast<double>(payload), 3);
}

} // namespace

void memory(std::vector<Transfer>& transfers, std::ostream& out) {
    Table table("Memory: heap bytes allocated by one transfer",
                {"record", "payload B", "receive: blocks", "receive: bytes",
                 "of which payload + name", "send: blocks", "send: bytes", "target"});
    Loopback line(kLineTimeout);
    for (Transfer& t : transfers) {
        velmodata received{};
        const Counts got = count_one(
            line.peer, receive_script(t), [&] { return library_receive(line.fd, received); },
            "velmo_receive", &received);
        velmodata record = send_record(t);
        const Counts sent = count_one(
            line.peer, send_script(t), [&] { return library_send(line.fd, record); }, "velmo_send",
            &record);
        const bool met = allocates_payload_and_name_only(got, received) && sent.allocations == 0;
        table.row({t.label, std::to_string(t.payload.size()), std::to_string(got.allocations),
                   std::to_string(got.allocated_bytes),
                   std::to_string(received.length) + " + " +
                       std::to_string(name_block_bytes(got, received)),
                   std::to_string(sent.allocations), std::to_string(sent.allocated_bytes),
                   verdict(met)});
        release_received(received);
    }
    table.print(out);
}

void system_calls(std::vector<Transfer>& transfers, std::ostream& out) {
    Table table("System calls: reads / writes / drains for one transfer",
                {"record", "direction", "library", "hand loop", "protocol requires",
                 "library calls per payload byte", "target"});
    Loopback line(kLineTimeout);
    for (Transfer& t : transfers) {
        HandLoop hand(t);
        const std::size_t n = t.payload.size();

        velmodata record = send_record(t);
        const Script sending = send_script(t);
        const Counts sent = count_one(
            line.peer, sending, [&] { return library_send(line.fd, record); }, "velmo_send",
            &record);
        const Counts hand_sent = count_one(
            line.peer, sending, [&] { return hand.send(line.fd); }, "the hand-written send");
        const Calls send_needs = required_for_send(t);
        table.row({t.label, "send", calls_text(sent), calls_text(hand_sent), calls_text(send_needs),
                   per_byte(sent, n), verdict(same_calls(sent, send_needs))});

        velmodata received{};
        const Script receiving = receive_script(t);
        const Counts got = count_one(
            line.peer, receiving, [&] { return library_receive(line.fd, received); },
            "velmo_receive", &received);
        release_received(received);
        const Counts hand_got = count_one(
            line.peer, receiving, [&] { return hand.receive(line.fd); },
            "the hand-written receive");
        const Calls receive_needs = required_for_receive(t);
        table.row({t.label, "receive", calls_text(got), calls_text(hand_got),
                   calls_text(receive_needs), per_byte(got, n),
                   verdict(same_calls(got, receive_needs))});
    }
    table.print(out);
}

} // namespace velmo::bench
