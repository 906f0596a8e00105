// SPDX-License-Identifier: MIT
// Loop overhead: the library's transfers beside hand-written loops that make
// the same system calls, both against a peer that answers at once.
#include <algorithm>
#include <functional>

#include "sections.hpp"
#include "table.hpp"

namespace velmo::bench {
namespace {

constexpr int kWarmUps = 2;
constexpr uint32_t kLineTimeout = 10; // tenths of a second

// Enough repetitions for a stable median: about `budget` payload bytes per
// side, within bounds.
int repetitions(std::size_t payload, bool quick) {
    const std::size_t budget = quick ? 20'000 : 3'000'000;
    const std::size_t lowest = quick ? 3 : 15;
    return static_cast<int>(std::clamp<std::size_t>(budget / (payload + 64), lowest, 2000));
}

// Times one call against the peer playing `script`.
double timed(Loopback& loop, const Script& script, const std::function<bool()>& call,
             const char* what, const velmodata* record = nullptr) {
    loop.peer().play(script);
    const Clock::time_point start = Clock::now();
    const bool ok = call();
    const Clock::time_point end = Clock::now();
    check_exchange(ok, loop.peer().finish(), what, record);
    return seconds_between(start, end);
}

struct Medians {
    double library = 0; // seconds
    double hand = 0;    // seconds
    double ratio = 0;   // of the hand loop's time to the library's, in adjacent runs
};

// Alternates the two sides, changing which goes first, and compares each
// library run with the hand-written run next to it, so that changes in the
// machine's speed over the runs fall on both alike.
Medians compare(int reps, const std::function<double()>& library,
                const std::function<double()>& hand) {
    for (int i = 0; i < kWarmUps; ++i) {
        library();
        hand();
    }
    std::vector<double> library_times;
    std::vector<double> hand_times;
    std::vector<double> ratios;
    for (int i = 0; i < reps; ++i) {
        if (i % 2 == 0) {
            library_times.push_back(library());
            hand_times.push_back(hand());
        } else {
            hand_times.push_back(hand());
            library_times.push_back(library());
        }
        ratios.push_back(hand_times.back() / library_times.back());
    }
    return {median(library_times), median(hand_times), median(ratios)};
}

void add_row(Table& table, const Transfer& t, const char* direction, int reps, Medians m) {
    const double n = static_cast<double>(t.payload.size());
    table.row({t.label, direction, std::to_string(reps), per_second(n / m.library),
               per_second(n / m.hand), fixed(m.ratio, 3)});
}

} // namespace

void loop_overhead(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out) {
    Table table(
        "Loop overhead: payload bytes per second against a peer that answers at once",
        {"record", "direction", "runs", "library B/s", "hand loop B/s", "library / hand loop"});
    Loopback loop(kLineTimeout);
    for (Transfer& t : transfers) {
        const int reps = repetitions(t.payload.size(), settings.quick);
        HandLoop hand(t);

        const Script sending = send_script(t);
        velmodata record = send_record(t);
        const Medians sent = compare(
            reps,
            [&] {
                return timed(
                    loop, sending, [&] { return library_send(loop.fd(), record); }, "velmo_send",
                    &record);
            },
            [&] {
                return timed(
                    loop, sending, [&] { return hand.send(loop.fd()); }, "the hand-written send");
            });
        add_row(table, t, "send", reps, sent);

        const Script receiving = receive_script(t);
        velmodata received{};
        const Medians got = compare(
            reps,
            [&] {
                release_received(received);
                return timed(
                    loop, receiving, [&] { return library_receive(loop.fd(), received); },
                    "velmo_receive", &received);
            },
            [&] {
                return timed(
                    loop, receiving, [&] { return hand.receive(loop.fd()); },
                    "the hand-written receive");
            });
        release_received(received);
        add_row(table, t, "receive", reps, got);
    }
    table.print(out);
}

} // namespace velmo::bench
