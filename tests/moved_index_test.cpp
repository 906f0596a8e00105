// SPDX-License-Identifier: MIT
// A status callback that moves `transmitted` during a receive byte loop
// makes the loop skip or repeat indices; the loop's count of bytes read then
// differs from the bytes due, and the receive fails with an I/O error rather
// than report a record with holes in it. The same holds for a send whose
// payload goes away or whose line fails in the middle of the payload.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/callbacks.hpp"
#include "support/cases.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

using velmo::test::PrintTo;

struct MoveCase {
    const char* label;
    int32_t phase; // the status of the loop whose index is moved
    int32_t at;    // index at which the callback moves it
    int32_t to;
    Bytes written; // what the receiver wrote
};

class MovedIndex : public testing::TestWithParam<MoveCase> {};

TEST_P(MovedIndex, ReceiveFailsWithAnIoError) {
    const MoveCase& c = GetParam();
    PtyLine line;
    // A text record of 10 bytes, and enough bytes for every read a repeated
    // index asks for.
    line.peer_sends(concat({framed(text_block(10, "M")), {kStartMark}, repeat(0x42, 40)}));
    bool moved = false;
    auto move_once = [&](velmodata& d) {
        if (!moved && d.status == c.phase && d.transmitted == c.at) {
            d.transmitted = c.to;
            moved = true;
        }
        return 0;
    };
    velmodata d{};
    const int32_t result = run_bounded(line.pty, [&] {
        return with_status_callback(d, move_once, [&](velmo_status_callback callback) {
            return velmo_receive(line.fd, &d, callback);
        });
    });
    EXPECT_TRUE(moved);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(line.written(), c.written);
    std::free(d.name);
    std::free(d.data);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Moves, MovedIndex,
    testing::Values(MoveCase{"header_skips",    VELMO_ST_RECEIVING_HEADER, 20, 30, {}},
                    MoveCase{"header_repeats",  VELMO_ST_RECEIVING_HEADER, 20, 10, {}},
                    MoveCase{"header_negative", VELMO_ST_RECEIVING_HEADER, 20, -5, {}},
                    MoveCase{"payload_skips",   VELMO_ST_RECEIVING_DATA,   2,  5,  {kAck}},
                    MoveCase{"payload_repeats", VELMO_ST_RECEIVING_DATA,   5,  1,  {kAck}}),
    ByLabel{});
// clang-format on

// A send of {01 02 03} whose callback acts at the first payload byte.
struct PayloadSend {
    PtyLine line;
    Bytes payload{1, 2, 3};
    velmodata d = text_record(payload, "S");
    int32_t result = -1;

    template <class F> void run(Bytes answers, F at_first_payload_byte) {
        line.peer_sends(answers);
        auto on_status = [&](velmodata& record) {
            if (record.status == VELMO_ST_SENDING_DATA && record.transmitted == 0) {
                at_first_payload_byte(record);
            }
            return 0;
        };
        result = run_bounded(line.pty, [&] {
            return with_status_callback(d, on_status, [&](velmo_status_callback callback) {
                return velmo_send(line.fd, &d, callback);
            });
        });
    }
};

TEST(MovedPayload, DroppedPayloadStopsTheSendAtThatByte) {
    PayloadSend s;
    s.run({kAck, kAck}, [](velmodata& d) { d.data = nullptr; });
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(s.d.transmitted, 1) << "the next byte had no buffer";
}

TEST(MovedPayload, LineThatFailsMidPayloadIsFoundAfterTheLoop) {
    PayloadSend s;
    s.run({kAck}, [&](velmodata&) { s.line.pty.hang_up(); });
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(s.d.transmitted, 3) << "the loop ran through the whole payload";
}

} // namespace
