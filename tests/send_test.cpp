// Sending a record: transcripts of every answer the peer can give.
#include <cstring>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/pty.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

using velmo::test::PrintTo;

struct TextRecord {
    Bytes payload;
    velmodata d{};
    explicit TextRecord(Bytes bytes, const char* name = "AB") : payload(std::move(bytes)) {
        d.format = VELMO_FMT_TXT;
        d.name = const_cast<char*>(name);
        d.length = static_cast<uint32_t>(payload.size());
        d.data = payload.empty() ? nullptr : payload.data();
    }
    // The start mark and the block as generation builds it.
    Bytes framed_header() const {
        velmodata copy = d;
        velmo_hdr_generate(&copy);
        return concat({{kStartMark}, Bytes(copy.rawheader, copy.rawheader + copy.hlength)});
    }
    Bytes framed_payload(uint8_t crc) const { return concat({{kStartMark}, payload, {crc}}); }
};

const Bytes kPayload = {0x01, 0x02, 0x03};
constexpr uint8_t kPayloadCrc = 0xFA;
constexpr std::size_t kFramedHeader = 50;

struct Outcome {
    int32_t result;
    int32_t status;
    Bytes written;
    std::vector<Call> calls;
};

Outcome send_record(TextRecord& rec, std::vector<Step> script, Recorder recorder = {}) {
    Line line;
    ScriptedPeer peer(line.pty, std::move(script));
    use_recorder(&recorder);
    const int32_t result =
        run_bounded(line.pty, [&] { return velmo_send(line.fd, &rec.d, record_status); });
    use_recorder(nullptr);
    return {result, rec.d.status, peer.transcript(), recorder.calls};
}

// The peer's answer to the header block, and what follows from it.
struct AnswerCase {
    const char* label;
    Bytes answer; // empty: silence
    bool payload_follows;
    int32_t result;
    int32_t status;
};

class HeaderAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(HeaderAnswer, DecidesWhatFollowsTheBlock) {
    const AnswerCase& c = GetParam();
    TextRecord rec(kPayload);
    std::vector<Step> script{await(kFramedHeader)};
    if (!c.answer.empty()) script.push_back(send(c.answer));
    if (c.payload_follows) script.insert(script.end(), {await(5), send({kAck})});
    const Outcome out = send_record(rec, script);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.status, c.status);
    const Bytes expected = c.payload_follows
                               ? concat({rec.framed_header(), rec.framed_payload(kPayloadCrc)})
                               : rec.framed_header();
    EXPECT_EQ(out.written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeaderAnswer,
    testing::Values(AnswerCase{"nul_ends_without_payload", {kNul}, false, 0, VELMO_ST_DONE},
                    AnswerCase{"ack_sends_payload", {kAck}, true, 0, VELMO_ST_DONE},
                    AnswerCase{"nak_refuses", {kNak}, false, 1, VELMO_ST_REFUSED},
                    AnswerCase{"dollar_memory_full", {kMemFull}, false, 1, VELMO_ST_NO_MEMORY},
                    AnswerCase{"plus_error", {kError}, false, 1, VELMO_ST_DATA_ERROR},
                    AnswerCase{"other_byte", {0x41}, false, 1, VELMO_ST_PROTOCOL_ERROR},
                    AnswerCase{"dc3_is_not_an_answer", {kDc3}, false, 1, VELMO_ST_PROTOCOL_ERROR},
                    AnswerCase{"silence", {}, false, 1, VELMO_ST_IO_ERROR}),
    ByLabel{});

// A confirmation question, answered by the callback, then the peer's reply.
struct ConfirmCase {
    const char* label;
    bool confirm;
    Bytes reply; // empty: silence
    int32_t result;
    int32_t status;
};

class Confirmation : public testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirmation, AsksTheCallbackAndActsOnTheReply) {
    const ConfirmCase& c = GetParam();
    TextRecord rec(kPayload);
    std::vector<Step> script{await(kFramedHeader), send({kConfirm}), await(1)};
    if (!c.reply.empty()) script.push_back(send(c.reply));
    const bool payload_follows = c.confirm && c.reply == Bytes{kAck};
    if (payload_follows) script.insert(script.end(), {await(5), send({kAck})});
    Recorder recorder;
    recorder.answer = [&](velmodata& d, std::size_t) {
        return d.status == VELMO_ST_CONFIRM && c.confirm ? 1 : 0;
    };
    const Outcome out = send_record(rec, script, recorder);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.status, c.status);
    Bytes expected = concat({rec.framed_header(), {c.confirm ? kAck : kNak}});
    if (payload_follows) expected = concat({expected, rec.framed_payload(kPayloadCrc)});
    EXPECT_EQ(out.written, expected);
    // The question reaches the callback once, between the header and the payload.
    const Call question{VELMO_ST_CONFIRM, 0, 49, 3};
    EXPECT_EQ(std::count(out.calls.begin(), out.calls.end(), question), 1);
    EXPECT_EQ(out.calls.at(50), question);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Confirmation,
    testing::Values(ConfirmCase{"confirmed_ack", true, {kAck}, 0, VELMO_ST_DONE},
                    ConfirmCase{"confirmed_other", true, {kNak}, 1, VELMO_ST_PROTOCOL_ERROR},
                    ConfirmCase{"confirmed_silence", true, {}, 1, VELMO_ST_IO_ERROR},
                    ConfirmCase{"declined_ack", false, {kAck}, 1, VELMO_ST_CANCELLED},
                    ConfirmCase{"declined_other", false, {kNak}, 1, VELMO_ST_PROTOCOL_ERROR},
                    ConfirmCase{"declined_silence", false, {}, 1, VELMO_ST_IO_ERROR}),
    ByLabel{});

TEST(Send, EmptyCallbackDeclinesAConfirmation) {
    TextRecord rec(kPayload);
    Line line;
    ScriptedPeer peer(line.pty, {await(kFramedHeader), send({kConfirm}), await(1), send({kAck})});
    EXPECT_EQ(run_bounded(line.pty,
                          [&] { return velmo_send(line.fd, &rec.d, velmo_empty_status_callback); }),
              1);
    EXPECT_EQ(rec.d.status, VELMO_ST_CANCELLED);
    EXPECT_EQ(peer.transcript(), concat({rec.framed_header(), {kNak}}));
}

struct CheckByteCase {
    const char* label;
    Bytes payload;
    uint8_t crc;
};

class CheckByte : public testing::TestWithParam<CheckByteCase> {};

TEST_P(CheckByte, FollowsThePayload) {
    TextRecord rec(GetParam().payload);
    const std::size_t n = GetParam().payload.size();
    const Outcome out =
        send_record(rec, {await(kFramedHeader), send({kAck}), await(n + 2), send({kAck})});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(rec.d.crc, GetParam().crc);
    EXPECT_EQ(out.written.back(), GetParam().crc);
}

INSTANTIATE_TEST_SUITE_P(Payloads, CheckByte,
                         testing::Values(CheckByteCase{"sum_6", {1, 2, 3}, 0xFA},
                                         CheckByteCase{"sum_256", {0x80, 0x80}, 0x00},
                                         CheckByteCase{"one_ff", {0xFF}, 0x01}),
                         ByLabel{});

TEST(Send, FinalAnswerOtherThanAckIsADataError) {
    TextRecord rec(kPayload);
    const Outcome out =
        send_record(rec, {await(kFramedHeader), send({kAck}), await(5), send({kNak})});
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_DATA_ERROR);
}

TEST(Send, SilenceAfterTheCheckByteIsAnIoError) {
    TextRecord rec(kPayload);
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kAck}), await(5)});
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_IO_ERROR);
}

TEST(Send, EmptyRecordEndsAfterTheHeader) {
    TextRecord rec({});
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kAck})});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, VELMO_ST_DONE);
    EXPECT_EQ(out.written.size(), 50u);
    EXPECT_EQ(rec.d.crc, 0);
}

TEST(Send, CallbackSeesEveryByteThenTheClosingCall) {
    TextRecord rec(kPayload);
    const Outcome out =
        send_record(rec, {await(kFramedHeader), send({kAck}), await(5), send({kAck})});
    ASSERT_EQ(out.result, 0);
    std::vector<Call> expected;
    for (int32_t i = 0; i <= 49; ++i) expected.push_back({VELMO_ST_SENDING_HEADER, i, 49, 3});
    for (int32_t i = 0; i <= 3; ++i) expected.push_back({VELMO_ST_SENDING_DATA, i, 49, 3});
    EXPECT_EQ(out.calls, expected);
    EXPECT_EQ(rec.d.transmitted, 3);
}

TEST(Send, CancelAtTheFifthHeaderByte) {
    TextRecord rec(kPayload);
    Recorder recorder;
    recorder.answer = [](velmodata&, std::size_t call) { return call == 4 ? 1 : 0; };
    const Outcome out = send_record(rec, {}, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_CANCELLED);
    EXPECT_EQ(out.written.size(), 6u) << "the start mark and five block bytes";
    EXPECT_EQ(rec.d.transmitted, 4);
}

TEST(Send, CancelAtAPayloadByteSendsNothingMore) {
    TextRecord rec({1, 2, 3, 4, 5, 6});
    Recorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        return d.status == VELMO_ST_SENDING_DATA && d.transmitted == 2 ? 1 : 0;
    };
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kAck})}, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_CANCELLED);
    EXPECT_EQ(out.written, concat({rec.framed_header(), {kStartMark, 1, 2, 3}}));
}

TEST(Send, FormatWithoutLayoutGoesOutAsFillBytes) {
    TextRecord rec({});
    rec.d.format = VELMO_FMT_IMG;
    const Outcome out = send_record(rec, {await(kFramedHeader), send({kNul})});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.status, VELMO_ST_DONE);
    EXPECT_EQ(out.written, concat({{kStartMark}, repeat(0xFF, 48), {0x30}}));
}

TEST(Send, NullRecordOrMissingPayloadWritesNothing) {
    Line line;
    EXPECT_EQ(velmo_send(line.fd, nullptr, velmo_empty_status_callback), 1);
    EXPECT_EQ(velmo_send_header(line.fd, nullptr, velmo_empty_status_callback), 1);
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.length = 10;
    EXPECT_EQ(velmo_send(line.fd, &d, velmo_empty_status_callback), 1);
    EXPECT_EQ(d.status, VELMO_ST_UNSUPPORTED);
    EXPECT_EQ(line.pty.drain_master(), Bytes{});
}

TEST(Send, CallbackThatRaisesTheHeaderLengthStopsAtTheBlocksEnd) {
    TextRecord rec(kPayload);
    Recorder recorder;
    recorder.answer = [](velmodata& d, std::size_t) {
        d.hlength = 1000;
        return 0;
    };
    const Outcome out = send_record(rec, {}, recorder);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(out.written.size(), 51u) << "the start mark and all 50 bytes of rawheader";
}

TEST(Send, WriteFailureIsFoundAfterTheLoop) {
    TextRecord rec(kPayload);
    Line line;
    line.pty.hang_up();
    EXPECT_EQ(velmo_send(line.fd, &rec.d, velmo_empty_status_callback), 1);
    EXPECT_EQ(rec.d.status, VELMO_ST_IO_ERROR);
    EXPECT_EQ(rec.d.transmitted, 49) << "the loop ran through the whole block";
}

} // namespace
