// SPDX-License-Identifier: MIT
// Where the sender drains the line, counted by the test kit's interposed
// write() and tcdrain(): at each drain, how many writes (of one byte each)
// the call had made.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/peer_record.hpp"
#include "support/pty_line.hpp"
#include "support/run_counted.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

std::vector<uint64_t> drains_of(const Counts& c) {
    return {c.writes_before_drain, c.writes_before_drain + c.kept_drains};
}

TEST(Drain, AfterTheHeaderAndPayloadBytesZeroThirteenAndTwentySix) {
    PtyLine line;
    Bytes payload = pattern(27);
    velmodata d = text_record(payload, "D");
    ScriptedPeer peer(line.pty, {await(50), send({kAck}), await(29), send({kAck})});
    const Counted c =
        run_counted(line.pty, [&] { return velmo_send(line.fd, &d, velmo_empty_status_callback); });
    EXPECT_EQ(c.result, 0);
    // 50: start mark and block. The payload's start mark is write 51, so
    // payload byte k is write 52 + k.
    EXPECT_EQ(drains_of(c.counts), (std::vector<uint64_t>{50, 52, 65, 78}));
    EXPECT_EQ(peer.transcript().size(), 50u + 29u);
}

TEST(Drain, NoneWhenTheHeaderDoesNotGoOutWhole) {
    PtyLine line;
    velmodata d{};
    d.format = VELMO_FMT_END;
    const Counted c = run_counted(line.pty, [&] {
        return velmo_send_header(line.fd, &d,
                                 [](velmodata* r) { return r->transmitted == 10 ? 1 : 0; });
    });
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.counts.drains, 0u);
}

TEST(Drain, ReceiverNeverDrains) {
    PtyLine line;
    ScriptedPeer peer(line.pty, PeerRecord{text_block(2, "R"), {1, 2}, {}, 0}.script());
    velmodata d{};
    const Counted c = run_counted(
        line.pty, [&] { return velmo_receive(line.fd, &d, velmo_empty_status_callback); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.counts.drains, 0u);
    std::free(d.name);
    std::free(d.data);
}

} // namespace
