// SPDX-License-Identifier: MIT
// Receiving a record: transcripts of each kind, the intermediate exchanges,
// and a peer that stops or misbehaves.
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/callbacks.hpp"
#include "support/cases.hpp"
#include "support/peer_record.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

using velmo::test::PrintTo;

// Owns the name and data buffers in `d` and frees both when it goes. Start it as `Received r{}`,
// so that the pointers are null and a receive that fails early leaves nothing odd to free. Do not
// copy one: both copies would free the same buffers, which is why receive() fills a reference
// instead of returning a value.
struct Received {
    int32_t result;
    velmodata d;
    Bytes written;
    std::vector<CallbackCall> calls;
    // Spans the whole of d.length, not only the bytes that arrived, so after a receive that broke
    // off the tail is whatever the buffer held.
    Bytes payload() const { return d.data ? Bytes(d.data, d.data + d.length) : Bytes{}; }
    ~Received() {
        std::free(d.name);
        std::free(d.data);
    }
};

// Each call gets a line of its own. The peer is declared after the line and so is destroyed before
// it, while the pty it plays on still exists. Transcript and calls are copied out once the receive
// has returned, because line, peer and this copy of the recorder end with the function.
void receive(Received& out, Script script, CallbackRecorder recorder = {}) {
    PtyLine line;
    ScriptedPeer peer(line.pty, std::move(script));
    out.result = run_bounded(line.pty, [&] { return recorder.receive(line.fd, out.d); });
    out.written = peer.transcript();
    out.calls = recorder.calls();
}

TEST(Receive, TextRecordOfFortyNineByteBlock) {
    const Bytes payload = pattern(20);
    Received r{};
    receive(r, PeerRecord{text_block(20, "NOTES"), payload, {}, 0x5C}.script());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.d.status, VELMO_ST_DONE);
    // One ACK answers the header block, the other the payload with its check byte.
    EXPECT_EQ(r.written, (Bytes{kAck, kAck}));
    EXPECT_EQ(r.d.format, VELMO_FMT_TXT);
    EXPECT_EQ(r.d.datatype, VELMO_DT_PG);
    EXPECT_EQ(r.d.hlength, 49);
    EXPECT_STREQ(r.d.name, "NOTES");
    EXPECT_EQ(r.payload(), payload);
    EXPECT_EQ(r.d.crc, 0x5C) << "a wrong check byte is kept and still answered ACK";
    EXPECT_EQ(r.d.transmitted, 20);
}

TEST(Receive, CallbackSeesUnclassifiedLengthForEightBytes) {
    Received r{};
    receive(r, PeerRecord{text_block(4, "NOTES"), pattern(4), {}, 0}.script());
    ASSERT_EQ(r.result, 0);
    std::vector<CallbackCall> expected;
    // The kind is settled only once eight bytes are in, so calls 0 to 7 report the placeholder 100
    // as header length. Both runs go one index past their bytes, for the check byte: 0 to 49 for a
    // block of 49 and 0 to 4 for a payload of 4, which makes 50 + 5 = 55 calls.
    for (int32_t i = 0; i < 8; ++i) expected.push_back({VELMO_ST_RECEIVING_HEADER, i, 100, 0});
    for (int32_t i = 8; i <= 49; ++i) expected.push_back({VELMO_ST_RECEIVING_HEADER, i, 49, 0});
    for (int32_t i = 0; i <= 4; ++i) expected.push_back({VELMO_ST_RECEIVING_DATA, i, 49, 4});
    EXPECT_EQ(r.calls, expected);
}

TEST(Receive, ScreenCaptureHasAThirtyNineByteBlock) {
    const Bytes payload = pattern(kScreenPayload);
    Received r{};
    receive(r, PeerRecord{block(text("DD@"), 39), payload, {}, 1}.script());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.d.hlength, 39);
    EXPECT_EQ(r.d.format, VELMO_FMT_DD);
    EXPECT_EQ(r.d.unstackable, 1);
    EXPECT_EQ(r.payload(), payload);
    EXPECT_EQ(r.written, (Bytes{kAck, kAck}));
}

// The peer's two bytes around the receiver's ACK in an intermediate
// exchange; the receiver does not look at them.
constexpr uint8_t kAsk = 0xE1;
constexpr uint8_t kResume = 0xE2;

TEST(Receive, ColourScreenHasTwoIntermediateExchanges) {
    const Bytes payload = pattern(kColourScreenPayload);
    Received r{};
    receive(r,
            PeerRecord{block(text("DC@"), 39), payload, {1024, 2048}, 7, kAsk, kResume}.script());
    EXPECT_EQ(r.result, 0);
    // Four ACKs: one for the block, one in each exchange after payload bytes 1024 and 2048, and
    // one for the end of the payload.
    EXPECT_EQ(r.written, (Bytes{kAck, kAck, kAck, kAck}));
    EXPECT_EQ(r.payload(), payload) << "the exchanged bytes are not stored";
    EXPECT_EQ(r.d.crc, 7);
}

TEST(Receive, ShortProgramBlockWithZHasAnExchangeAfterByte189) {
    const Bytes payload = pattern(kShortProgramZPayload);
    Received r{};
    receive(r, PeerRecord{short_program_z_block(), payload, {189}, 0, kAsk, kResume}.script());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.written, (Bytes{kAck, kAck, kAck}));
    EXPECT_EQ(r.payload(), payload);
    EXPECT_STREQ(r.d.name, "PZ");
}

TEST(Receive, ShortProgramBlockWithoutZHasNoExchange) {
    const Bytes payload = pattern(198);
    Received r{};
    // The size field `00 c8` is 200, the 198 payload bytes plus 2.
    receive(r, PeerRecord{block(hex("50 41 00 00 c8"), 39), payload, {}, 0}.script());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.written, (Bytes{kAck, kAck}));
    EXPECT_EQ(r.payload(), payload);
}

// Records that end after the block.
struct EndsEarlyCase {
    const char* label;
    Bytes block;
    // What the receiver sends back: a single kNul when the record is complete without a payload,
    // nothing for a request or for a value it does not support.
    Bytes written;
    int32_t result;
    int32_t status;
};

class EndsAfterBlock : public testing::TestWithParam<EndsEarlyCase> {};

TEST_P(EndsAfterBlock, AnswersAsTheKindRequires) {
    const EndsEarlyCase& c = GetParam();
    Received r{};
    // The peer falls silent after the block, so a receiver that went on to wait for a payload
    // would end in an I/O error instead of the expected status.
    receive(r, {send(framed(c.block))});
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.d.status, c.status);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.d.data, nullptr) << "no payload is allocated";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, EndsAfterBlock,
    testing::Values(EndsEarlyCase{"empty_text",         text_block(0, "NOTES"),                          {kNul}, 0, VELMO_ST_DONE},
                    EndsEarlyCase{"request",            block(hex("52 45 51 00 56 4d"), 49),             {},     0, VELMO_ST_DONE},
                    EndsEarlyCase{"end",                end_block(),                                     {kNul}, 0, VELMO_ST_DONE},
                    EndsEarlyCase{"mt_value_with_size", block(hex("56 41 4c 00 4d 54 00 02 00 03"), 49), {},     1, VELMO_ST_UNSUPPORTED},
                    EndsEarlyCase{"mt_value_empty",     block(hex("56 41 4c 00 4d 54 00 00 00 00"), 49), {kNul}, 0, VELMO_ST_DONE}),
    ByLabel{});
// clang-format on

TEST(Receive, RequestSetsLengthZeroAndUnstackable) {
    Received r{};
    receive(r, {send(framed(block(hex("52 45 51 00 56 4d"), 49)))});
    EXPECT_EQ(r.d.format, VELMO_FMT_REQ);
    EXPECT_EQ(r.d.length, 0u);
    EXPECT_EQ(r.d.unstackable, 1);
}

TEST(Receive, WrongFirstByteReadsNothingMore) {
    // The line is held here rather than inside receive(), because the test must still read from it
    // after the call has failed.
    PtyLine line;
    line.peer_sends({0x41, 0x42});
    velmodata d{};
    EXPECT_EQ(velmo_receive(line.fd, &d, velmo_empty_status_callback), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    uint8_t next = 0;
    ASSERT_EQ(read(line.fd, &next, 1), 1);
    EXPECT_EQ(next, 0x42) << "only the first byte was read";
    EXPECT_EQ(line.written(), Bytes{});
}

TEST(Receive, WrongPayloadStartMarkIsAnIoError) {
    Received r{};
    // The peer waits for the ACK of the block, then sends 0x41 where the payload's start mark
    // belongs. The buffer is allocated before that mark is read, so it exists although no payload
    // byte came.
    receive(r, {send(framed(text_block(5, "NOTES"))), await(1), send({0x41})});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_IO_ERROR);
    EXPECT_NE(r.d.data, nullptr) << "the allocated payload stays with the record";
}

TEST(Receive, CancelDuringThePayloadKeepsWhatCameAndSendsNothing) {
    const Bytes payload = pattern(10);
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        // Indices count from 0 and the call comes after its byte is stored, so a cancel at 3
        // leaves four bytes in the buffer. The other six of the ten announced read as zero.
        return d.status == VELMO_ST_RECEIVING_DATA && d.transmitted == 3 ? 1 : 0;
    };
    Received r{};
    receive(r, {send(framed(text_block(10, "NOTES"))), await(1), send(framed(payload)), send({0})},
            recorder);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_CANCELLED);
    EXPECT_EQ(r.written, Bytes{kAck});
    EXPECT_EQ(r.payload(), concat({Bytes(payload.begin(), payload.begin() + 4), Bytes(6, 0)}));
}

TEST(Receive, PeerThatStopsMidHeaderIsAnIoError) {
    const Bytes whole = text_block(0, "NOTES");
    Received r{};
    receive(r, {send(framed(Bytes(whole.begin(), whole.begin() + 20)))});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_IO_ERROR);
    // Bytes 0 to 19 came, each with its callback, so the count stops at 20, the index of the
    // missing one.
    EXPECT_EQ(r.d.transmitted, 20);
    EXPECT_EQ(r.calls.size(), 20u) << "no callback after the byte that did not come";
}

TEST(Receive, PeerThatStopsMidPayloadEndsAtTheFirstMissingByte) {
    Received r{};
    const auto start = std::chrono::steady_clock::now();
    receive(r, PeerRecord{text_block(1000, "NOTES"), pattern(1000), {}, 0}.script(10));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(r.d.transmitted, 10) << "the index of the byte that did not come";
    EXPECT_EQ(r.written, Bytes{kAck});
    // 50 calls for the header block with its check byte, then one for each of the 10 payload bytes
    // that came.
    EXPECT_EQ(r.calls.size(), 50u + 10u);
    // A loop that waited out every announced byte would take 99 s here.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Receive, CallbackThatRaisesTheLengthCannotWritePastThePayload) {
    const Bytes payload = pattern(8);
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        // The receiver must go by the size it allocated, 8, and not by a length the callback can
        // change. The peer sends 60 bytes more, so that a loop trusting the 64 would have
        // something to write past the end.
        if (d.status == VELMO_ST_RECEIVING_DATA) d.length = 64;
        return 0;
    };
    Received r{};
    receive(
        r,
        {send(framed(text_block(8, "NOTES"))), await(1), send(framed(payload)), send(pattern(60))},
        recorder);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(r.d.transmitted, 8);
    // Compared by hand over 8 bytes: payload() would go by d.length, which the callback set to 64,
    // and read beyond the allocation.
    EXPECT_EQ(Bytes(r.d.data, r.d.data + 8), payload);
}

TEST(Receive, CallbackThatRaisesTheHeaderLengthStopsAtRawheadersEnd) {
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        // Up to index 8 the receiver still sets the header length itself, so the callback raises
        // it only from there on. The 60 extra bytes in the script keep the line busy past the
        // point where the receive has to stop.
        if (d.transmitted >= 8) d.hlength = 100;
        return 0;
    };
    Received r{};
    receive(r, {send(framed(concat({text_block(3, "NOTES"), pattern(60)})))}, recorder);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(r.d.transmitted, 50);
    EXPECT_EQ(r.written, Bytes{});
}

// The largest length a size field announces: 0xFFFF is the length plus 2.
TEST(Receive, TheLargestTextASizeFieldAnnouncesArrivesWhole) {
    const Bytes payload = pattern(0xFFFF - 2);
    Received r{};
    receive(r, PeerRecord{text_block(payload.size(), "BIG"), payload, {}, 0}.script());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.d.status, VELMO_ST_DONE);
    EXPECT_EQ(r.payload(), payload);
}

TEST(Receive, WrappedLengthIsRefusedWithoutAllocating) {
    Bytes b = text_block(0, "NOTES");
    b[8] = 0x00;
    // The field holds the length plus 2, high byte first, so 1 - 2 wraps round in 32 bits.
    b[9] = 0x01; // size 1: length wraps to 2^32 - 1
    Received r{};
    receive(r, {send(framed(b)), await(1)});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.d.status, VELMO_ST_NO_MEMORY);
    EXPECT_EQ(r.d.length, 0xFFFFFFFFu);
    EXPECT_EQ(r.d.data, nullptr);
    // The block itself was valid and is answered before the allocation is tried, so the ACK goes
    // out although the receive then fails.
    EXPECT_EQ(r.written, Bytes{kAck});
}

TEST(Receive, NullRecordFails) {
    PtyLine line;
    EXPECT_EQ(velmo_receive(line.fd, nullptr, velmo_empty_status_callback), 1);
    EXPECT_EQ(velmo_receive_header(line.fd, nullptr, velmo_empty_status_callback), 1);
}

TEST(ReceiveHeader, LeavesTransmittedAtZero) {
    PtyLine line;
    ScriptedPeer peer(line.pty, {send(framed(block(text("DC@"), 39)))});
    velmodata d{};
    EXPECT_EQ(
        run_bounded(line.pty,
                    [&] { return velmo_receive_header(line.fd, &d, velmo_empty_status_callback); }),
        0);
    EXPECT_EQ(d.transmitted, 0);
    EXPECT_EQ(d.hlength, 39);
    // The header alone does not finish a record: the status stays at receiving, the counter is
    // back at 0 for the payload, and no ACK is sent, unlike in velmo_receive, which answers the
    // block before it goes on.
    EXPECT_EQ(d.status, VELMO_ST_RECEIVING_HEADER);
    EXPECT_EQ(peer.transcript(), Bytes{});
}

} // namespace
