// SPDX-License-Identifier: MIT
// Both sides of the opening handshake, as transcripts on a real line. Every
// value of the peer's byte is in peer_byte_test.
#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

using velmo::test::PrintTo;

enum class Side { Sending, Receiving };

struct HandshakeCase {
    const char* label;
    Side side;
    int32_t interactive_before;
    Bytes peer_sends; // empty: the peer stays silent
    Bytes written;    // what the library writes
    int32_t result;
    int32_t status; // kUntouched when left as it was
    int32_t interactive_after;
};

constexpr int32_t kUntouched = 99;

class Handshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, WritesAndReadsExactlyTheOpeningBytes) {
    const HandshakeCase& c = GetParam();
    PtyLine line;
    velmodata d{};
    d.status = kUntouched;
    d.interactive = c.interactive_before;
    Script script;
    if (c.side == Side::Sending) script.push_back(await(1));
    if (!c.peer_sends.empty()) script.push_back(send(c.peer_sends));
    ScriptedPeer peer(line.pty, script);
    const int32_t result = run_bounded(line.pty, [&] {
        return c.side == Side::Sending ? velmo_handshake_send(line.fd, &d)
                                       : velmo_handshake_receive(line.fd, &d);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.interactive, c.interactive_after);
    EXPECT_EQ(peer.transcript(), c.written);
}

// A silent peer, and a mode flag that is neither 0 nor 1.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Exchanges, Handshake,
    testing::Values(HandshakeCase{"send_normal_silent",           Side::Sending,   0, {},     {kSyn}, 1, VELMO_ST_IO_ERROR,         0},
                    HandshakeCase{"send_interactive_2_is_normal", Side::Sending,   2, {kAck}, {kSyn}, 1, VELMO_ST_HANDSHAKE_FAILED, 2},
                    HandshakeCase{"receive_silent",               Side::Receiving, 5, {},     {},     1, VELMO_ST_IO_ERROR,         5}),
    ByLabel{});
// clang-format on

TEST(Handshake, NullRecordFailsWithoutTouchingTheLine) {
    PtyLine line;
    EXPECT_EQ(velmo_handshake_send(line.fd, nullptr), 1);
    EXPECT_EQ(velmo_handshake_receive(line.fd, nullptr), 1);
    EXPECT_EQ(line.written(), Bytes{});
}

} // namespace
