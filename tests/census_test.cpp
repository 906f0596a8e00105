// SPDX-License-Identifier: MIT
// What one transfer costs, counted by the test kit's interposed system calls
// and allocator (the benchmark prints the same counts beside its timings).
// The protocol fixes the calls: one read or write per byte, a drain after
// the header and after payload bytes 0, 13, 26, ..., nothing else. A receive
// allocates the record's name and payload and nothing else; a send
// allocates nothing.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/peer_record.hpp"
#include "support/pty_line.hpp"
#include "support/run_counted.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

using velmo::test::PrintTo;

struct Calls {
    uint64_t reads, writes, drains;
    bool operator==(const Calls&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Calls& c) {
    return out << c.reads << " reads, " << c.writes << " writes, " << c.drains << " drains";
}

Calls calls_of(const Counts& c) { return {c.reads, c.writes, c.drains}; }

Bytes value_block() {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.name = const_cast<char*>("X");
    return generated_block(d);
}

struct ReceiveCase {
    const char* label;
    Bytes block;
    uint32_t length;
    std::vector<int32_t> exchanges;
    // The start mark, the block, the start mark, the payload, the peer's two
    // bytes of each exchange and the check byte are read; ACK to the block,
    // at each exchange and to the check byte is written.
    Calls calls;
};

class ReceiveCensus : public testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveCensus, ReadsEachByteAloneAndAllocatesOnlyNameAndPayload) {
    const ReceiveCase& c = GetParam();
    PtyLine line;
    ScriptedPeer peer(line.pty, PeerRecord{c.block, pattern(c.length), c.exchanges, 0}.script());
    velmodata d{};
    const Counted counted = run_counted(
        line.pty, [&] { return velmo_receive(line.fd, &d, velmo_empty_status_callback); });
    EXPECT_EQ(counted.result, 0);
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(calls_of(counted.counts), c.calls);
    ASSERT_EQ(counted.counts.allocations, 2u);
    ASSERT_NE(d.name, nullptr);
    ASSERT_NE(d.data, nullptr);
    const Allocation& name = counted.counts.blocks[0];
    const Allocation& payload = counted.counts.blocks[1];
    EXPECT_EQ(name.block, d.name);
    EXPECT_EQ(payload, (Allocation{d.data, c.length}));
    std::free(d.name);
    std::free(d.data);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Records, ReceiveCensus,
    testing::Values(ReceiveCase{"value_14",         value_block(),                 kValuePayload,        {},           {1 + 49 + 1 + 14 + 1,           2, 0}},
                    ReceiveCase{"colour_screen",    block(text("DC@"), 39),        kColourScreenPayload, {1024, 2048}, {1 + 39 + 1 + 3075 + 2 * 2 + 1, 4, 0}},
                    ReceiveCase{"backup_32768",     block(text(kBackupTag), 39),   kBackupPayload,       {},           {1 + 39 + 1 + 32768 + 1,        2, 0}}),
    ByLabel{});
// clang-format on

struct SendCase {
    const char* label;
    uint32_t length;
    // The answers to the block and to the check byte are read; the start
    // mark, the block, the start mark, the payload and the check byte are
    // written; drains after the block and after every 13th payload byte from
    // byte 0 on.
    Calls calls;
};

class SendCensus : public testing::TestWithParam<SendCase> {};

TEST_P(SendCensus, WritesEachByteAloneDrainsEveryThirteenAndAllocatesNothing) {
    const SendCase& c = GetParam();
    PtyLine line;
    Bytes payload = pattern(c.length);
    velmodata d = text_record(payload, "T");
    ScriptedPeer peer(line.pty, {await(50), send({kAck}), await(c.length + 2), send({kAck})});
    const Counted counted =
        run_counted(line.pty, [&] { return velmo_send(line.fd, &d, velmo_empty_status_callback); });
    EXPECT_EQ(counted.result, 0);
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(calls_of(counted.counts), c.calls);
    EXPECT_EQ(counted.counts.allocations, 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Records, SendCensus,
    testing::Values(SendCase{"text_14",    14,    {2, 1 + 49 + 1 + 14 + 1,    1 + 2}},
                    SendCase{"text_3075",  3075,  {2, 1 + 49 + 1 + 3075 + 1,  1 + 237}},
                    SendCase{"text_32768", 32768, {2, 1 + 49 + 1 + 32768 + 1, 1 + 2521}}),
    ByLabel{});
// clang-format on

} // namespace
