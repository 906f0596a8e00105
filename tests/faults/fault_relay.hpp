// SPDX-License-Identifier: MIT
// A line that misbehaves on purpose: a relay between a host, which opens the
// relay's pseudo-terminal as its device, and a real device end (the virtual
// device's pseudo-terminal). It passes every byte on unchanged except one: at
// a chosen position of one direction it drops that byte, sends it twice,
// flips one of its bits, puts a stray byte before it, holds it (and what
// follows it that way) back for a while, or hangs up the line.
//
// Each open of the relay's line by the host (velmo_open() sets two stop
// bits, which the relay watches for) is passed on as an open of the device's
// line, so that a device which starts a session when a host opens its line
// sees one open per host open.
#ifndef VELMO_TEST_FAULT_RELAY_HPP
#define VELMO_TEST_FAULT_RELAY_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "pty_pair.hpp"

namespace velmo::test::faults {

enum class FaultKind { none, drop, duplicate, flip, insert, stall, hang_up };

// Every fault that changes the line, in the order tables show them.
inline constexpr std::array<FaultKind, 6> kFaultKinds = {FaultKind::drop,  FaultKind::duplicate,
                                                         FaultKind::flip,  FaultKind::insert,
                                                         FaultKind::stall, FaultKind::hang_up};

std::string_view fault_name(FaultKind kind);

// The direction bytes travel in.
enum class Way { to_device, to_host };

std::string_view way_name(Way way);

struct Fault {
    FaultKind kind = FaultKind::none;
    Way way = Way::to_device;
    // The byte it strikes: its index among the bytes that travel `way`,
    // counted from 0 since the relay was made.
    std::size_t at = 0;
    // flip: the bit flipped (0-7); insert: the stray byte.
    uint8_t value = 0;
    // stall: how long the byte and the ones after it are held back.
    std::chrono::milliseconds hold{300};
};

// What a fault looks like in a table or a log: "flip bit 3 of byte 57 to the host".
std::string describe(const Fault& fault);

class FaultRelay {
  public:
    // Relays between a new pseudo-terminal and the device line at
    // `device_path`, on a thread of its own, until stopped or destroyed.
    // Throws std::system_error when a pseudo-terminal or a pipe cannot be made.
    FaultRelay(std::string device_path, Fault fault);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // The line for the host to open.
    const std::string& path() const { return host_.path(); }

    // Ends relaying and waits for the relay's thread (a few milliseconds).
    void stop();

    // Bytes taken in so far from the side that sends them `way`.
    std::size_t taken(Way way) const;
    // Whether the fault's byte came by (and the fault struck).
    bool struck() const { return struck_.load(); }
    // How often the host opened the line.
    std::size_t opens() const { return opens_.load(); }

  private:
    struct Queue {
        std::deque<uint8_t> bytes;
        std::chrono::steady_clock::time_point held_until{};
    };

    void run();
    bool step();
    void pass_on_open();
    bool open_device();
    void close_device();
    void take(Way way, uint8_t byte);
    bool take_chunk(int from, Way way);
    bool give(int to, Queue& queue);
    int poll_timeout_ms() const;
    void hang_up();

    std::string device_path_;
    Fault fault_;
    pty::PtyPair host_{pty::PtyPair::Master::nonblocking};
    int device_ = -1;
    int wake_[2] = {-1, -1};
    Queue to_device_;
    Queue to_host_;
    std::array<std::atomic<std::size_t>, 2> taken_{};
    std::atomic<bool> struck_{false};
    std::atomic<std::size_t> opens_{0};
    std::atomic<bool> stopping_{false};
    bool hung_up_ = false;
    std::thread thread_;
};

} // namespace velmo::test::faults

#endif
