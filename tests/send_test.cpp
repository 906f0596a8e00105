// SPDX-License-Identifier: MIT
// Sending a record: transcripts of what the peer answers and what the status
// callback does. Every value of every answer byte is in peer_byte_test.
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/callbacks.hpp"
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

// The payload must stay declared before d: members are initialised in declaration order, and d's
// initialiser reads the payload.
struct TextRecord {
    Bytes payload;
    velmodata d = text_record(payload, "AB");
    // Built from the record as it stands at the call, so a test that alters d first gets the block
    // for the altered record.
    Bytes framed_header() const { return framed(generated_block(d)); }
};

const Bytes kPayload = {0x01, 0x02, 0x03};
// One start mark plus the 49-byte block. Scripts await this many bytes before the peer answers.
constexpr std::size_t kFramedHeader = 50;

struct Outcome {
    int32_t result;
    int32_t status;
    Bytes written;
    std::vector<CallbackCall> calls;
};

// The record is taken by reference, so tests can inspect its fields afterwards. The recorder is a
// copy, which is why its calls are handed back through the Outcome.
Outcome send_record(TextRecord& rec, Script script, CallbackRecorder recorder = {}) {
    PtyLine line;
    ScriptedPeer peer(line.pty, std::move(script));
    const int32_t result = run_bounded(line.pty, [&] { return recorder.send(line.fd, rec.d); });
    return {result, rec.d.status, peer.transcript(), recorder.calls()};
}

// A peer that falls silent where an answer is due.
struct SilenceCase {
    const char* label;
    Bytes answer;       // the peer's answer to the header block, if any
    bool confirm;       // what the callback says to a confirmation question
    // Includes the reply to a confirmation question, {kAck} or {kNak}, as well as any payload.
    Bytes after_header; // what the library writes after the header block
};

class SilentPeer : public testing::TestWithParam<SilenceCase> {};

// Each script stops where the sender still needs an answer, so the read gets nothing and the send
// must fail. The bytes written show how far it got first.
TEST_P(SilentPeer, IsAnIoError) {
    const SilenceCase& c = GetParam();
    TextRecord rec{kPayload};
    Script script{await(kFramedHeader)};
    if (!c.answer.empty()) script.push_back(send(c.answer));
    CallbackRecorder recorder;
    recorder.answer = [&](velmodata& d, std::size_t) {
        // Answers 1 to the confirmation question alone. At the sending statuses a 1 would cancel
        // the transfer.
        return d.status == VELMO_ST_CONFIRM && c.confirm ? 1 : 0;
    };
    const Outcome out = send_record(rec, script, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(out.written, concat({rec.framed_header(), c.after_header}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, SilentPeer,
    testing::Values(SilenceCase{"after_the_header",           {},         false, {}},
                    SilenceCase{"after_a_confirmed_question", {kConfirm}, true,  {kAck}},
                    SilenceCase{"after_a_declined_question",  {kConfirm}, false, {kNak}},
                    SilenceCase{"after_the_check_byte",       {kAck},     false, framed_payload(kPayload)}),
    ByLabel{});
// clang-format on

TEST(Send, ConfirmationQuestionReachesTheCallbackOnceBeforeThePayload) {
    // The question takes two answers from the peer: its kConfirm is met with an ACK from the
    // sender, and only the peer's following ACK releases the payload. The 5 bytes then awaited are
    // the start mark, three payload bytes and the check byte.
    TextRecord rec{kPayload};
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        return d.status == VELMO_ST_CONFIRM ? 1 : 0;
    };
    const Outcome out = send_record(
        rec,
        {await(kFramedHeader), send({kConfirm}), await(1), send({kAck}), await(5), send({kAck})},
        recorder);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.written, concat({rec.framed_header(), {kAck}, framed_payload(kPayload)}));
    const CallbackCall question{VELMO_ST_CONFIRM, 0, 49, 3};
    EXPECT_EQ(std::count(out.calls.begin(), out.calls.end(), question), 1);
    // The header loop makes 50 calls, with counts 0 to 49, at indexes 0 to 49. The question is
    // therefore index 50, and its count is back at 0.
    EXPECT_EQ(out.calls.at(50), question) << "right after the header's closing call";
}

// The check byte is the payload's sum negated modulo 256: 1 + 2 + 3 = 6 gives 0x100 - 6 = 0xFA,
// 0x80 + 0x80 = 256 wraps to 0, and 0xFF gives 1.
struct CheckByteCase {
    const char* label;
    Bytes payload;
    uint8_t crc;
};

class CheckByte : public testing::TestWithParam<CheckByteCase> {};

TEST_P(CheckByte, FollowsThePayload) {
    TextRecord rec{GetParam().payload};
    // The wait below is for n + 2 bytes, as the start mark and the check byte surround the
    // payload.
    const std::size_t n = GetParam().payload.size();
    const Outcome out =
        send_record(rec, {await(kFramedHeader), send({kAck}), await(n + 2), send({kAck})});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(rec.d.crc, GetParam().crc);
    EXPECT_EQ(out.written.back(), GetParam().crc);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Payloads, CheckByte,
                         testing::Values(CheckByteCase{"sum_6",   {1, 2, 3},    0xFA},
                                         CheckByteCase{"sum_256", {0x80, 0x80}, 0x00},
                                         CheckByteCase{"one_ff",  {0xFF},       0x01}),
                         ByLabel{});
// clang-format on

TEST(Send, EmptyRecordEndsAfterTheHeader) {
    // With no payload, the ACK to the header completes the record: no second start mark and no
    // check byte follow, so the total stays at 50.
    TextRecord rec{{}};
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kAck})});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, VELMO_ST_DONE);
    EXPECT_EQ(out.written.size(), 50u);
    EXPECT_EQ(rec.d.crc, 0);
}

TEST(Send, CallbackSeesEveryByteThenTheClosingCall) {
    TextRecord rec{kPayload};
    const Outcome out =
        send_record(rec, {await(kFramedHeader), send({kAck}), await(5), send({kAck})});
    ASSERT_EQ(out.result, 0);
    // Both loops run to i equal to the length, because the closing call reports the full count: 50
    // header calls, then 4 for the payload. Start marks and the check byte cause no calls.
    std::vector<CallbackCall> expected;
    for (int32_t i = 0; i <= 49; ++i) expected.push_back({VELMO_ST_SENDING_HEADER, i, 49, 3});
    for (int32_t i = 0; i <= 3; ++i) expected.push_back({VELMO_ST_SENDING_DATA, i, 49, 3});
    EXPECT_EQ(out.calls, expected);
    EXPECT_EQ(rec.d.transmitted, 3);
}

TEST(Send, CancelAtTheFifthHeaderByte) {
    TextRecord rec{kPayload};
    CallbackRecorder recorder;
    // Calls count from 0, so call 4 is the fifth byte. That byte is already written when the
    // callback is asked, but transmitted has not yet moved past 4.
    recorder.answer = [](velmodata&, std::size_t call) { return call == 4 ? 1 : 0; };
    const Outcome out = send_record(rec, {}, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_CANCELLED);
    EXPECT_EQ(out.written.size(), 6u) << "the start mark and five block bytes";
    EXPECT_EQ(rec.d.transmitted, 4);
}

TEST(Send, CancelAtAPayloadByteSendsNothingMore) {
    TextRecord rec{{1, 2, 3, 4, 5, 6}};
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        // The status test is needed because the header loop also passes through a count of 2. At
        // that count the third payload byte has gone out, and cancelling holds back the rest and
        // the check byte.
        return d.status == VELMO_ST_SENDING_DATA && d.transmitted == 2 ? 1 : 0;
    };
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kAck})}, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_CANCELLED);
    EXPECT_EQ(out.written, concat({rec.framed_header(), {kStartMark, 1, 2, 3}}));
}

TEST(Send, FormatWithoutLayoutGoesOutAsFillBytes) {
    TextRecord rec{{}};
    rec.d.format = VELMO_FMT_IMG;
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kNul})});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, VELMO_ST_DONE);
    // The last byte is the block's own check byte: 48 * 0xFF = 12240, which is 0xD0 modulo 256,
    // and 0x100 - 0xD0 = 0x30.
    EXPECT_EQ(out.written, concat({{kStartMark}, repeat(0xFF, 48), {0x30}}));
}

TEST(Send, NullRecordOrMissingPayloadWritesNothing) {
    PtyLine line;
    EXPECT_EQ(velmo_send(line.fd, nullptr, velmo_empty_status_callback), 1);
    EXPECT_EQ(velmo_send_header(line.fd, nullptr, velmo_empty_status_callback), 1);
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    // A length of 10 with data still null: the record is refused before the start mark is written.
    d.length = 10;
    EXPECT_EQ(velmo_send(line.fd, &d, velmo_empty_status_callback), 1);
    EXPECT_EQ(d.status, VELMO_ST_UNSUPPORTED);
    EXPECT_EQ(line.written(), Bytes{});
}

TEST(Send, CallbackThatRaisesTheHeaderLengthStopsAtTheBlocksEnd) {
    TextRecord rec{kPayload};
    CallbackRecorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        // Set again on every call. The loop is bounded by the size of rawheader, not by hlength
        // alone.
        d.hlength = 1000;
        return 0;
    };
    const Outcome out = send_record(rec, {}, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(out.written.size(), 51u) << "the start mark and all 50 bytes of rawheader";
}

TEST(Send, WriteFailureIsFoundAfterTheLoop) {
    TextRecord rec{kPayload};
    PtyLine line;
    // Hung up before the send, so no write can succeed. A count of 49 shows that a failed write
    // does not break off the header loop.
    line.pty.hang_up();
    EXPECT_EQ(velmo_send(line.fd, &rec.d, velmo_empty_status_callback), 1);
    EXPECT_EQ(rec.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(rec.d.transmitted, 49) << "the loop ran through the whole block";
}

// A line that stops taking bytes inside the payload (its descriptor turns
// read-only) while the peer answers ACK as if all had come: the send fails
// rather than report a record the peer never got whole.
TEST(Send, AWriteFailingInsideThePayloadIsAnIoErrorWhateverThePeerAnswers) {
    TextRecord rec{kPayload};
    PtyLine line;
    // A second descriptor on the same line. O_NOCTTY keeps the open from making it the test's
    // controlling terminal.
    const int read_only = open(line.pty.path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // The start mark and the first payload byte arrive; ACK all the same.
    ScriptedPeer peer(line.pty, {await(kFramedHeader), send({kAck}), await(2), send({kAck})});
    CallbackRecorder recorder;
    recorder.answer = [&](velmodata& d, std::size_t) {
        // Runs once, after the first payload byte is written. dup2 keeps the descriptor number the
        // library is using, so later writes fail while the peer's ACK can still be read.
        if (d.status == VELMO_ST_SENDING_DATA && d.transmitted == 0) dup2(read_only, line.fd);
        return 0;
    };
    const int32_t result = run_bounded(line.pty, [&] { return recorder.send(line.fd, rec.d); });
    // line.fd holds its own duplicate, so closing this one leaves the line open.
    close(read_only);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rec.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(peer.transcript(), concat({rec.framed_header(), {kStartMark, kPayload[0]}}));
}

} // namespace
