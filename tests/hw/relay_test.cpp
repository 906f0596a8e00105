// SPDX-License-Identifier: MIT
// The tap relay between a real pseudo-terminal (the test plays the device
// on its master side) and the relay's own pseudo-terminal, which an
// application opens with the library.
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "support/blocks.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "support/scripted_peer.hpp"
#include "trace/tap_relay.hpp"
#include "trace/trace.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using velmo::trace::ByteObserver;
using velmo::trace::Clock;
using velmo::trace::Side;
using velmo::trace::TapRelay;

namespace {

// Bounds the waits for relayed bytes and for the relay's end, so a relay that stalls shows up as a
// failed test.
constexpr auto kDeadline = std::chrono::seconds(5);

// The relay reports bytes from the thread it runs on while the test reads them from its own, so
// both methods take the mutex.
class Recording : public ByteObserver {
  public:
    void byte(Side from, uint8_t value, Clock::time_point) override {
        std::lock_guard lock(mutex_);
        (from == Side::Host ? host_ : device_).push_back(value);
    }
    // Returns a copy made under the lock, so the caller can compare it at leisure even while the
    // relay still appends.
    Bytes from(Side side) {
        std::lock_guard lock(mutex_);
        return side == Side::Host ? host_ : device_;
    }

  private:
    std::mutex mutex_;
    Bytes host_, device_;
};

// The device's pseudo-terminal, the line the relay opens on it, the relay
// running on a thread, and the application's line on the relay.
class RelayRig {
  public:
    explicit RelayRig(ByteObserver* observer)
        : line_(velmo_open(device.path().c_str(), 0)), relay(line_, observer),
          running_(std::async(std::launch::async, [this] { return relay.run(); })),
          app(velmo_open(relay.path().c_str(), 1)) {}
    // The order matters: end() waits for the relay's thread to return before line_ is closed, so
    // the relay never works on a closed descriptor.
    ~RelayRig() {
        relay.request_stop();
        end();
        velmo_close(app);
        velmo_close(line_);
    }
    // How the relay ended, or nullopt if it did not within the deadline.
    std::optional<TapRelay::End> end() {
        // A future gives its result once. Keeping it in result_ lets a test call end() and the
        // destructor call it again.
        if (!result_ && running_.valid()) {
            if (running_.wait_for(kDeadline) != std::future_status::ready) {
                ADD_FAILURE() << "the relay did not end";
                // The get() below waits without a limit, so the line is hung up here to give a
                // stuck relay a reason to return.
                device.hang_up();
            }
            result_ = running_.get();
        }
        return result_;
    }

    // Members are initialised in the order they are declared: the device's terminal, the line
    // opened on it, the relay on that line, the thread running the relay, then the application's
    // line. Moving one breaks those that are built from it.
    velmo::pty::PtyPair device{velmo::pty::PtyPair::Master::nonblocking};

  private:
    int line_;

  public:
    TapRelay relay;

  private:
    std::future<TapRelay::End> running_;
    std::optional<TapRelay::End> result_;

  public:
    int app;
};

// Two rounds make 512 bytes and include the control values a terminal line might act on. The
// descending form differs from the ascending one, so mixed-up directions would be noticed.
Bytes every_byte_value(bool descending) {
    Bytes out;
    for (int round = 0; round < 2; ++round) {
        for (int v = 0; v < 256; ++v) out.push_back(static_cast<uint8_t>(descending ? 255 - v : v));
    }
    return out;
}

TEST(TapRelay, PassesEveryByteBothWaysUnchangedAndInOrder) {
    Recording seen;
    RelayRig rig(&seen);
    ASSERT_GE(rig.app, 0);
    const Bytes up = every_byte_value(false), down = every_byte_value(true);
    // The host writes on a thread of its own so that both directions carry bytes at the same time.
    std::thread host([&] { write_all(rig.app, up); });
    write_all(rig.device.master(), down);
    const Bytes at_device = read_within(rig.device.master(), up.size(), kDeadline);
    const Bytes at_host = read_within(rig.app, down.size(), kDeadline);
    host.join();
    EXPECT_EQ(at_device, up);
    EXPECT_EQ(at_host, down);
    EXPECT_EQ(seen.from(Side::Host), up);
    EXPECT_EQ(seen.from(Side::Device), down);
}

TEST(TapRelay, TheLastByteBeforeAStopStillReachesTheLine) {
    RelayRig rig(nullptr);
    ASSERT_GE(rig.app, 0);
    write_all(rig.app, {velmo::wire::kAck});
    // The stop follows the write at once, so the byte may still be waiting unread in the relay's
    // terminal. It must be passed on all the same.
    rig.relay.request_stop();
    EXPECT_EQ(rig.end(), TapRelay::End::Stopped);
    EXPECT_EQ(read_within(rig.device.master(), 1, kDeadline), Bytes{velmo::wire::kAck});
}

TEST(TapRelay, EndsWhenTheLineHangsUp) {
    RelayRig rig(nullptr);
    // No stop is requested before end(), so the hang-up alone has to end the relay.
    rig.device.hang_up();
    EXPECT_EQ(rig.end(), TapRelay::End::LineGone);
}

TEST(TapRelay, FeedsTheTraceWithALibraryExchangeAsItHappens) {
    std::ostringstream out;
    velmo::trace::Trace trace(out);
    RelayRig rig(&trace);
    ASSERT_GE(rig.app, 0);
    using namespace velmo::wire;
    // The counts follow the protocol: 1 opening byte, 50 for the start mark and the 49-byte
    // header, then 5 for the payload's start mark, its 3 bytes and the check byte.
    ScriptedPeer peer(rig.device,
                      {await(1), send({kDc3}), await(50), send({kAck}), await(5), send({kAck})});
    Bytes payload = {1, 2, 3};
    velmodata d = text_record(payload, "AB");
    const int32_t result = run_bounded(rig.device, [&] {
        return velmo_handshake_send(rig.app, &d) != 0
                   ? 1
                   : velmo_send(rig.app, &d, velmo_empty_status_callback);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(d.status, VELMO_ST_DONE);
    peer.transcript();
    // The relay's thread feeds the trace, so it has to be finished before the trace is touched
    // from here.
    rig.relay.request_stop();
    rig.end();
    trace.idle();
    std::vector<std::string> events;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        // The marker is 8 characters long, so at + 8 is where the event's text begins. Lines
        // without the marker, such as byte dumps, are left out.
        const auto at = line.find(" ==     ");
        if (at != std::string::npos) events.push_back(line.substr(at + 8));
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "handshake: host opens to send, normal mode (SYN)",
                          "handshake: device accepts (DC3)",
                          "start mark: header block follows",
                          "header block: TXT/PG 'AB', 49 bytes, payload 3 bytes",
                          "the device answers ACK: payload follows",
                          "payload start: 3 bytes",
                          "payload end: 3 bytes",
                          "check byte fa: matches the payload",
                          "the device answers ACK: record accepted",
                      }));
}

} // namespace
