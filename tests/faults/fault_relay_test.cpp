// SPDX-License-Identifier: MIT
// The fault relay between a host line opened with the library and a device
// played by the test on the master side of a real pseudo-terminal: each
// fault does exactly what it says to exactly one byte, and every open of the
// host's line reaches the device.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fault_relay.hpp"
#include "pty_pair.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/pty_line.hpp"
#include "velmo.h"

namespace {

using namespace velmo::test::faults;
using std::chrono::milliseconds;
using velmo::pty::PtyPair;
using velmo::test::Bytes;
using velmo::test::concat;
using velmo::test::eventually;
using velmo::test::read_within;
using velmo::test::write_all;

// Bounds waits that should succeed: read_for and opened_within return as soon as they have what
// they want, so a passing test does not spend it.
constexpr milliseconds kDeadline{3000};

// The master side sees the settings made on the slave side, so the two stop bits the relay sets on
// opening the device's line show here. The mark stays until somebody clears it.
bool opened(const PtyPair& device) {
    termios t{};
    return tcgetattr(device.master(), &t) == 0 && (t.c_cflag & CSTOPB) != 0;
}

bool opened_within(const PtyPair& device, milliseconds wait) {
    return eventually([&] { return opened(device); }, wait);
}

// The device's pseudo-terminal, the relay on it, and the host's line on the
// relay, opened with the library and the shortest time-out.
struct Rig {
    explicit Rig(Fault fault)
        : relay(device.path(), fault), host(velmo_open(relay.path().c_str(), 1)) {}
    ~Rig() {
        relay.stop();
        velmo_close(host);
    }
    // Declaration order matters: the relay needs the device's path, and the host's open needs the
    // relay's. Destruction runs the other way, so the relay goes before the device.
    PtyPair device{PtyPair::Master::nonblocking};
    FaultRelay relay;
    int host;
};

// What 40 bytes (0, 1, ... 39) turn into with a fault at byte 10 of their
// way, as the far end reads them.
struct Case {
    // Becomes the suffix of the test's name through case_name, so it may hold letters, digits and
    // underscores only.
    const char* name;
    // The test overwrites `way` to run the case in both directions.
    Fault fault;
    Bytes arrives;
};

Bytes range(uint8_t from, uint8_t to) {
    Bytes b;
    for (unsigned v = from; v < to; ++v) b.push_back(static_cast<uint8_t>(v));
    return b;
}

const Case kCases[] = {
    {"none", {FaultKind::none, Way::to_device, 10, 0}, range(0, 40)},
    {"drop", {FaultKind::drop, Way::to_device, 10, 0}, concat({range(0, 10), range(11, 40)})},
    {"duplicate",
     {FaultKind::duplicate, Way::to_device, 10, 0},
     concat({range(0, 11), range(10, 40)})},
    {"flip_bit_3",
     {FaultKind::flip, Way::to_device, 10, 3},
     concat({range(0, 10), {10 ^ 0x08}, range(11, 40)})},
    {"insert_0xAA",
     {FaultKind::insert, Way::to_device, 10, 0xAA},
     concat({range(0, 10), {0xAA}, range(10, 40)})},
    {"stall", {FaultKind::stall, Way::to_device, 10, 0}, range(0, 40)},
};

class EachFault : public ::testing::TestWithParam<Case> {};

TEST_P(EachFault, StrikesOneByteOfItsWayAndLeavesTheOtherWayAlone) {
    const Case& c = GetParam();
    for (const Way way : {Way::to_device, Way::to_host}) {
        Fault fault = c.fault;
        fault.way = way;
        Rig rig(fault);
        ASSERT_GE(rig.host, 0);
        ASSERT_TRUE(opened_within(rig.device, kDeadline)) << "the host's open reached the device";
        const int device = rig.device.master();
        write_all(way == Way::to_device ? rig.host : device, range(0, 40));
        write_all(way == Way::to_device ? device : rig.host, range(100, 140));
        const int far_end = way == Way::to_device ? device : rig.host;
        const int near_end = way == Way::to_device ? rig.host : device;
        EXPECT_EQ(read_within(far_end, c.arrives.size(), kDeadline), c.arrives) << way_name(way);
        EXPECT_EQ(read_within(near_end, 40, kDeadline), range(100, 140))
            << "the other way, " << way_name(way);
        EXPECT_EQ(read_within(far_end, 1, milliseconds(50)), Bytes{}) << "nothing more";
        EXPECT_EQ(rig.relay.struck(), c.fault.kind != FaultKind::none);
        EXPECT_EQ(rig.relay.taken(way), 40u);
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& c) { return c.param.name; }
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Faults, EachFault, ::testing::ValuesIn(kCases), case_name);

TEST(FaultRelay, AStallHoldsItsByteAndTheRestBackForItsTime) {
    Fault fault{FaultKind::stall, Way::to_host, 10, 0, milliseconds(300)};
    Rig rig(fault);
    ASSERT_GE(rig.host, 0);
    ASSERT_TRUE(opened_within(rig.device, kDeadline));
    write_all(rig.device.master(), range(0, 40));
    // The host's own time-out (0.1 s) runs out twice before the held byte comes.
    EXPECT_EQ(read_within(rig.host, 40, milliseconds(200)), range(0, 10));
    EXPECT_EQ(read_within(rig.host, 30, kDeadline), range(10, 40));
}

TEST(FaultRelay, AHangUpAtAByteEndsTheHostsLineThereAndClosesTheDevicesLine) {
    Fault fault{FaultKind::hang_up, Way::to_device, 5, 0};
    Rig rig(fault);
    ASSERT_GE(rig.host, 0);
    ASSERT_TRUE(opened_within(rig.device, kDeadline));
    write_all(rig.host, range(0, 10));
    EXPECT_EQ(read_within(rig.device.master(), 10, milliseconds(300)), range(0, 5));
    pollfd p{rig.host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kDeadline.count())), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << "the host's line is hung up";
    rig.device.close_slave();
    uint8_t byte = 0;
    EXPECT_EQ(read(rig.device.master(), &byte, 1), -1) << "nobody holds the device's line";
    EXPECT_EQ(errno, EIO);
}

TEST(FaultRelay, EveryOpenOfTheHostsLineIsAnOpenOfTheDevicesLine) {
    PtyPair device{PtyPair::Master::nonblocking};
    FaultRelay relay(device.path(), {});
    EXPECT_FALSE(opened(device));
    for (std::size_t round = 1; round <= 2; ++round) {
        const int host = velmo_open(relay.path().c_str(), 1);
        ASSERT_GE(host, 0);
        EXPECT_TRUE(opened_within(device, kDeadline)) << "open " << round;
        EXPECT_EQ(relay.opens(), round);
        // The device takes note of the open as the virtual device does.
        termios t{};
        tcgetattr(device.master(), &t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        tcsetattr(device.master(), TCSANOW, &t);
        write_all(host, {0x16});
        EXPECT_EQ(read_within(device.master(), 2, milliseconds(300)), Bytes{0x16});
        velmo_close(host);
    }
    relay.stop();
}

} // namespace
