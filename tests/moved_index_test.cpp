// A status callback that moves `transmitted` during a receive byte loop
// makes the loop skip or repeat indices; the loop's count of bytes read then
// differs from the bytes due, and the receive fails with an I/O error rather
// than report a record with holes in it. The same holds for a send whose
// payload goes away or whose line fails in the middle of the payload.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/hex.hpp"
#include "support/pty.hpp"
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

MoveCase g_case;
bool g_moved = false;

// Moves the index once.
int32_t move_index(velmodata* d) {
    if (!g_moved && d->status == g_case.phase && d->transmitted == g_case.at) {
        d->transmitted = g_case.to;
        g_moved = true;
    }
    return 0;
}

TEST_P(MovedIndex, ReceiveFailsWithAnIoError) {
    g_case = GetParam();
    g_moved = false;
    Bytes block(49, kFill);
    const Bytes start = hex("54 58 54 00 50 47 00 00 00 0c 4d");
    std::copy(start.begin(), start.end(), block.begin()); // a text record of 10 bytes
    Line line;
    // Enough bytes for every read a repeated index asks for.
    line.pty.write_master(concat({{kStartMark}, block, {kStartMark}, repeat(0x42, 40)}));
    velmodata d{};
    const int32_t result =
        run_bounded(line.pty, [&] { return velmo_receive(line.fd, &d, move_index); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(line.pty.drain_master(), g_case.written);
    std::free(d.name);
    std::free(d.data);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedIndex,
    testing::Values(MoveCase{"header_skips", VELMO_ST_RECEIVING_HEADER, 20, 30, {}},
                    MoveCase{"header_repeats", VELMO_ST_RECEIVING_HEADER, 20, 10, {}},
                    MoveCase{"header_negative", VELMO_ST_RECEIVING_HEADER, 20, -5, {}},
                    MoveCase{"payload_skips", VELMO_ST_RECEIVING_DATA, 2, 5, {kAck}},
                    MoveCase{"payload_repeats", VELMO_ST_RECEIVING_DATA, 5, 1, {kAck}}),
    ByLabel{});

// A send of {01 02 03}, with a callback that acts at payload byte 0.
struct PayloadSend {
    Line line;
    Bytes payload{1, 2, 3};
    velmodata d{};
    int32_t result = -1;
    explicit PayloadSend(velmo_status_callback callback) {
        d.format = VELMO_FMT_TXT;
        d.name = const_cast<char*>("S");
        d.length = 3;
        d.data = payload.data();
        line.pty.write_master({kAck, kAck});
        result = run_bounded(line.pty, [&] { return velmo_send(line.fd, &d, callback); });
    }
};

Pty* g_pty = nullptr;

TEST(MovedPayload, DroppedPayloadStopsTheSendAtThatByte) {
    PayloadSend s([](velmodata* d) {
        if (d->status == VELMO_ST_SENDING_DATA) d->data = nullptr;
        return 0;
    });
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(s.d.transmitted, 1) << "the next byte had no buffer";
}

TEST(MovedPayload, LineThatFailsMidPayloadIsFoundAfterTheLoop) {
    struct Hangup {
        static int32_t at_first_payload_byte(velmodata* d) {
            if (d->status == VELMO_ST_SENDING_DATA && d->transmitted == 0 && g_pty)
                g_pty->hang_up();
            return 0;
        }
    };
    Line l;
    g_pty = &l.pty;
    Bytes payload{1, 2, 3};
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.name = const_cast<char*>("S");
    d.length = 3;
    d.data = payload.data();
    l.pty.write_master({kAck});
    const int32_t result =
        run_bounded(l.pty, [&] { return velmo_send(l.fd, &d, Hangup::at_first_payload_byte); });
    g_pty = nullptr;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(d.transmitted, 3) << "the loop ran through the whole payload";
}

} // namespace
