// SPDX-License-Identifier: MIT
// Sending a block the library does not build: the send loops read the
// record's block, its length, the payload and the check byte afresh after
// every callback, so a callback that puts others in place after byte 0 sends
// those. Transcripts of the line against a scripted peer.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/callbacks.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

struct Outcome {
    int32_t result;
    Bytes written;
    std::vector<CallbackCall> calls;
};

Outcome send_record(velmodata& d, Script script, CallbackRecorder recorder) {
    PtyLine line;
    ScriptedPeer peer(line.pty, std::move(script));
    const int32_t result = run_bounded(line.pty, [&] { return recorder.send(line.fd, d); });
    return {result, peer.transcript(), recorder.calls()};
}

// A short 'P' block announcing 18 payload bytes: 39 bytes, which the library
// never generates.
const Bytes kOwnBlock = block(hex("50 41 00 00 14"), kShortBlock);

TEST(SendBlockSwap, A39ByteBlockPutInAfterByteZeroGoesOutInPlaceOfThe49ByteOne) {
    // A memory payload whose generated block starts with the short block's 'P'.
    Bytes lead(kMemoryMinPayload, kFill);
    lead[kMemoryCopyFrom] = kOwnBlock[0];
    velmodata d{};
    d.format = VELMO_FMT_MEM;
    d.data = lead.data();
    d.length = static_cast<uint32_t>(lead.size());
    ASSERT_EQ(generated_block(d).size(), static_cast<std::size_t>(kLongBlock));
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& r, std::size_t call) {
        if (call == 0) {
            std::copy(kOwnBlock.begin(), kOwnBlock.end(), r.rawheader);
            r.hlength = kShortBlock;
        }
        return 0;
    };
    // The peer ends the record after its block.
    const Outcome out = send_record(d, {await(1 + kOwnBlock.size()), send({kNul})}, recorder);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(d.status, VELMO_ST_DONE);
    EXPECT_EQ(out.written, concat({{kStartMark}, kOwnBlock}));
    ASSERT_EQ(out.calls.size(), kOwnBlock.size() + 1) << "each byte, then the end of the loop";
    EXPECT_EQ(out.calls[0], (CallbackCall{VELMO_ST_SENDING_HEADER, 0, kLongBlock, 2096}));
    EXPECT_EQ(out.calls[1], (CallbackCall{VELMO_ST_SENDING_HEADER, 1, kShortBlock, 2096}));
    EXPECT_EQ(out.calls.back(),
              (CallbackCall{VELMO_ST_SENDING_HEADER, kShortBlock, kShortBlock, 2096}));
}

TEST(SendBlockSwap, APayloadPutInAfterByteZeroGoesOutWithItsCheckByte) {
    Bytes announced = {0x01, 0x02, 0x03};
    Bytes swapped = {0x10, 0x20, 0x30, 0x40, 0x50};
    constexpr uint8_t kSwappedCheck = 0x10;
    velmodata d = text_record(announced, "AB");
    const Bytes header = generated_block(d);
    CallbackRecorder recorder;
    recorder.answer = [&](velmodata& r, std::size_t call) {
        if (call == 0) {
            r.data = swapped.data();
            r.length = static_cast<uint32_t>(swapped.size());
            r.crc = kSwappedCheck;
        }
        return 0;
    };
    const Outcome out = send_record(
        d, {await(1 + header.size()), send({kAck}), await(1 + swapped.size() + 1), send({kAck})},
        recorder);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(d.status, VELMO_ST_DONE);
    EXPECT_EQ(out.written, concat({{kStartMark}, header, {kStartMark}, swapped, {kSwappedCheck}}));
    EXPECT_EQ(d.transmitted, static_cast<int32_t>(swapped.size()));
}

} // namespace
