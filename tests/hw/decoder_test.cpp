// SPDX-License-Identifier: MIT
// The protocol decoder on recorded exchanges: the events it tells, in order.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "trace/decoder.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::wire;
using velmo::test::block;
using velmo::test::Bytes;
using velmo::test::concat;
using velmo::test::end_block;
using velmo::test::framed;
using velmo::test::generated_block;
using velmo::trace::Decoder;
using velmo::trace::Side;

namespace {

using velmo::test::PrintTo;

// An exchange as it went over the line: runs of bytes, each from one side.
struct Burst {
    // The side that sent the run. The decoder gets it with each byte, because the same byte means
    // different things from the sending and the receiving side.
    Side from;
    // Raw bytes as they passed, framing and check bytes included. Where one burst stops and the
    // next begins carries no meaning, since decode() hands the bytes over singly.
    Bytes bytes;
};
// host() and device() let an exchange read as a dialogue, one call for each turn on the line.
Burst host(Bytes b) { return {Side::Host, std::move(b)}; }
Burst device(Bytes b) { return {Side::Device, std::move(b)}; }

// Plays the exchange through a fresh decoder, so no state carries over from one call to the next,
// and returns the events of all bytes in one flat list. An exchange may break off anywhere, and
// the events told up to that point are what comes back.
std::vector<std::string> decode(const std::vector<Burst>& exchange) {
    Decoder decoder;
    std::vector<std::string> events;
    for (const Burst& burst : exchange) {
        for (uint8_t b : burst.bytes) {
            // One byte can yield no event, as inside a header block, or several: the 00 that
            // answers an END block tells both the end of the record and the end of the exchange.
            // Event positions therefore can't be worked out from byte counts.
            for (std::string& e : decoder.feed(burst.from, b)) events.push_back(std::move(e));
        }
    }
    return events;
}

// A record of this kind and name that announces `length` payload bytes,
// for the block the library generates for it.
velmodata record(int32_t format, int32_t datatype, const char* name, uint32_t length) {
    // Zeroed first, so that fields not set below hold zero or null. No payload data is attached:
    // the tests write the payload bytes into the exchange themselves.
    velmodata d{};
    d.format = format;
    d.datatype = datatype;
    // The cast is needed because the field takes a non-const pointer. The record keeps this
    // pointer and no copy, so the name has to outlive it; the callers here pass string literals.
    d.name = const_cast<char*>(name);
    d.length = length;
    return d;
}

// Its five characters have to agree with the length announced in kHelloBlock and with kHelloCheck,
// so the three change together.
const Bytes kHello = velmo::test::text("hello");
// The check byte brings the sum of the payload to zero modulo 256: 68+65+6C+6C+6F is 0x214, the
// low byte is 0x14, and 0x100 - 0x14 = 0xEC.
constexpr uint8_t kHelloCheck = 0xEC;
const Bytes kHelloBlock = generated_block(record(VELMO_FMT_TXT, 0, "ABC", 5));

// The two events of a host that opens with SYN and is answered with DC3. Tests that start this way
// and compare the whole list put it in front with then().
const std::vector<std::string> kNormalHandshake = {
    "handshake: host opens to send, normal mode (SYN)", "handshake: device accepts (DC3)"};

// Takes the first list by value, so the shared constant is copied and stays as it is.
std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Goes through a whole exchange with the host sending: handshake, header block, answer, payload,
// check byte, answer, then the END block. END carries no payload, so the device's 00 closes the
// record at once and the exchange with it.
TEST(Decoder, FollowsATextRecordAndTheEndOfTheExchange) {
    const std::vector<Burst> exchange = {
        host({kSyn}),
        device({kDc3}),
        host(framed(kHelloBlock)),
        device({kAck}),
        host(concat({{kStartMark}, kHello, {kHelloCheck}})),
        device({kAck}),
        host(framed(end_block())),
        device({kNul}),
    };
    // Comparing the complete list also catches events that are too many or out of order, which a
    // look at single entries would miss.
    EXPECT_EQ(decode(exchange),
              then(kNormalHandshake, {
                                         "start mark: header block follows",
                                         "header block: TXT/PG 'ABC', 49 bytes, payload 5 bytes",
                                         "the device answers ACK: payload follows",
                                         "payload start: 5 bytes",
                                         "payload end: 5 bytes",
                                         "check byte ec: matches the payload",
                                         "the device answers ACK: record accepted",
                                         "start mark: header block follows",
                                         "header block: END (no name), 49 bytes, no payload",
                                         "the device answers 00: the record ends without payload",
                                         "end of the exchange",
                                     }));
}

// The mirror of the test above: the device opens with NAK and the host receives, so the answers
// have to be told as the host's.
TEST(Decoder, FollowsTheDeviceSendingAValueInInteractiveMode) {
    // kValuePayload has to equal the 14 bytes the record announces. With a single 01 among zeros
    // the sum is 1, so the check byte is 0x100 - 1 = 0xFF.
    Bytes value(kValuePayload, 0x00);
    value[0] = 0x01;
    const std::vector<Burst> exchange = {
        device({kNak}),
        host({kDc3}),
        device(framed(generated_block(record(VELMO_FMT_VAL, VELMO_DT_VM, "A", 14)))),
        host({kAck}),
        device(concat({{kStartMark}, value, {0xFF}})),
        host({kAck}),
    };
    EXPECT_EQ(decode(exchange), (std::vector<std::string>{
                                    "handshake: device opens to send, interactive mode (NAK)",
                                    "handshake: host accepts (DC3)",
                                    "start mark: header block follows",
                                    "header block: VAL/VM 'A', 49 bytes, payload 14 bytes",
                                    "the host answers ACK: payload follows",
                                    "payload start: 14 bytes",
                                    "payload end: 14 bytes",
                                    "check byte ff: matches the payload",
                                    "the host answers ACK: record accepted",
                                }));
}

// The receiver's answer to a header block, and how the exchange ends.
struct AnswerCase {
    // Becomes part of the test's name, so it has to be unique in the suite and made of letters,
    // digits and underscores.
    const char* label;
    // Begins with the device's answer to the header block; the test itself supplies everything
    // before it.
    std::vector<Burst> after_header;
    // Only the events after the header block, without the four that each case shares.
    std::vector<std::string> events;
};

class HeaderAnswer : public testing::TestWithParam<AnswerCase> {};

// The fixed start is a normal handshake and the "ABC" block with 5 payload bytes. Each case then
// goes its own way from the point where the device has to answer.
TEST_P(HeaderAnswer, IsToldByName) {
    std::vector<Burst> exchange = {host({kSyn}), device({kDc3}), host(framed(kHelloBlock))};
    exchange.insert(exchange.end(), GetParam().after_header.begin(), GetParam().after_header.end());
    const std::vector<std::string> events = decode(exchange);
    // Fatal on purpose: with fewer than four events, begin() + 4 would lie past the end of the
    // list.
    ASSERT_GE(events.size(), 4u);
    // The four skipped events are two for the handshake, one for the start mark and one for the
    // header block.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()), GetParam().events);
}

// Payload as the host sends it: start mark, data, check byte. It is built from kHello, so it has
// to stay below it in the file to be initialised after it.
const Bytes kFramedHello = concat({{kStartMark}, kHello, {kHelloCheck}});

// The cases cover the direct answers, both replies to a confirmation question and bytes that don't
// fit the step. With wrong_check_byte two failures are due: the decoder works out the sum itself
// and finds ec where 12 came, and the device's '+' is then told separately. The device's last ACK
// after a question depends on the host's reply: after ACK the payload follows, after NAK the
// record is skipped.
INSTANTIATE_TEST_SUITE_P(
    Decoder, HeaderAnswer,
    testing::Values(
        AnswerCase{"refused", {device({kNak})}, {"failure: the device refuses the record (NAK)"}},
        AnswerCase{
            "memory_full", {device({kMemFull})}, {"failure: the device reports memory full ('$')"}},
        AnswerCase{"error", {device({kError})}, {"failure: the device reports an error ('+')"}},
        AnswerCase{"unexpected",
                   {device({0x99})},
                   {"failure: the device answers 99 to the header block, which the exchange "
                    "does not allow"}},
        AnswerCase{
            "confirmed",
            {device({kConfirm}), host({kAck}), device({kAck}), host(kFramedHello), device({kAck})},
            {"the device asks for confirmation ('!')", "the host confirms (ACK)",
             "the device acknowledges: payload follows", "payload start: 5 bytes",
             "payload end: 5 bytes", "check byte ec: matches the payload",
             "the device answers ACK: record accepted"}},
        AnswerCase{"declined",
                   {device({kConfirm}), host({kNak}), device({kAck})},
                   {"the device asks for confirmation ('!')", "the host declines (NAK)",
                    "the device acknowledges: the record is skipped"}},
        AnswerCase{"wrong_check_byte",
                   {device({kAck}), host(concat({{kStartMark}, kHello, {0x12}})), device({kError})},
                   {"the device answers ACK: payload follows", "payload start: 5 bytes",
                    "payload end: 5 bytes", "failure: check byte 12 is wrong: the payload needs ec",
                    "failure: the device rejects the check byte ('+')"}},
        AnswerCase{"no_payload_mark",
                   {device({kAck}), host({0x55})},
                   {"the device answers ACK: payload follows",
                    "failure: the host sends 55 where the payload's start mark was due"}},
        AnswerCase{"wrong_reply_to_the_question",
                   {device({kConfirm}), host({0x42})},
                   {"the device asks for confirmation ('!')",
                    "failure: the host answers 42 to the confirmation question"}},
        AnswerCase{"no_ack_after_the_reply",
                   {device({kConfirm}), host({kAck}), device({kNak})},
                   {"the device asks for confirmation ('!')", "the host confirms (ACK)",
                    "failure: the device answers 15 where ACK was due"}},
        AnswerCase{
            "the_device_where_the_host_is_due",
            {device({kAck}), device({0x77})},
            {"the device answers ACK: payload follows", "unexpected byte 77 from the device"}},
        AnswerCase{"another_answer_to_the_check_byte",
                   {device({kAck}), host(kFramedHello), device({0x33})},
                   {"the device answers ACK: payload follows", "payload start: 5 bytes",
                    "payload end: 5 bytes", "check byte ec: matches the payload",
                    "failure: the device answers 33 to the check byte"}}),
    velmo::test::ByLabel{});

// How a header block is told: its kind and its name, as the tool names them.
struct BlockCase {
    const char* label;
    // The bare block; the test frames it, which puts the start mark in front.
    Bytes block;
    // The complete event text. A name stands in single quotes, so a quote inside it is written as
    // \x27, just as the control byte 01 is written as \x01.
    std::string told;
};

class HeaderBlock : public testing::TestWithParam<BlockCase> {};

// Here the device sends and the host receives. The exchange stops right after the block, which
// leaves its event as the last one.
TEST_P(HeaderBlock, IsToldByKindAndName) {
    const std::vector<std::string> events =
        decode({device({kSyn}), host({kDc3}), device(framed(GetParam().block))});
    // Two handshake events, the start mark and the block make four. The check is fatal because
    // events[3] is read next.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], GetParam().told);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Decoder, HeaderBlock,
    testing::Values(
        BlockCase{"backup", block(velmo::test::text("BUTYPEA02"), kShortBlock), "header block: BUTYPEA02 (no name), 39 bytes, payload 32768 bytes"},
        BlockCase{"unknown_kind", block(velmo::test::text("XYZ"), kLongBlock), "header block: ? (no name), 49 bytes, payload 65533 bytes"},
        BlockCase{"name_with_a_quote_and_a_control_byte", generated_block(record(VELMO_FMT_TXT, 0, "A'\x01", 0)), "header block: TXT/PG 'A\\x27\\x01', 49 bytes, no payload"}),
    velmo::test::ByLabel{});
// clang-format on

// A device that sends when the host is silent may open first; the host then
// opens too, and the device takes its records: no failure.
TEST(Decoder, TellsBothEndsOpeningToSendWithoutAFailure) {
    // The host's SYN yields two events: the device's opening is dropped, then the host's own is
    // told. From there the host is the sender, so the device's DC3 counts as the answer to it.
    EXPECT_EQ(decode({device({kSyn}), host({kSyn}), device({kDc3})}),
              (std::vector<std::string>{
                  "handshake: device opens to send, normal mode (SYN)",
                  "handshake: the host opens to send as well; the device's opening goes "
                  "unanswered",
                  "handshake: host opens to send, normal mode (SYN)",
                  "handshake: device accepts (DC3)"}));
}

// Which answers are valid depends on the opening byte: after the host's SYN an ACK is a refusal,
// while after the host's ACK it accepts.
TEST(Decoder, TellsARefusedHandshake) {
    EXPECT_EQ(decode({host({kSyn}), device({kAck})}),
              (std::vector<std::string>{
                  "handshake: host opens to send, normal mode (SYN)",
                  "failure: handshake refused: the device answers ACK where DC3 was due"}));
    // A byte that is no control byte of the exchange is shown by its hex.
    EXPECT_EQ(decode({host({kSyn}), device({'x'})}),
              (std::vector<std::string>{
                  "handshake: host opens to send, normal mode (SYN)",
                  "failure: handshake refused: the device answers 78 where DC3 was due"}));
    // In interactive mode ACK is a valid answer.
    EXPECT_EQ(decode({host({kAck}), device({kAck})}),
              (std::vector<std::string>{"handshake: host opens to send, interactive mode (ACK)",
                                        "handshake: device accepts (ACK)"}));
}

TEST(Decoder, FollowsTheIntermediateExchangesOfAColourScreen) {
    // The local variable hides the imported function block() already in its own initialiser, so
    // the call has to be fully qualified.
    const Bytes block = velmo::test::block(velmo::test::text("DC@"), kShortBlock);
    std::vector<Burst> exchange = {device({kSyn}), host({kDc3}), device(framed(block)),
                                   host({kAck}), device({kStartMark})};
    // Payload bytes 0-1024, exchange, 1025-2048, exchange, 2049-3074.
    const Bytes first(1025, 0x01), second(1024, 0x01), rest(1026, 0x01);
    // Payload bytes count from 0, so the first 1025 bytes end at byte 1024 and the next 1024 at
    // byte 2048. The last 1026 bytes bring the total to 3075 and run through without a third
    // exchange, although they are more than 1024.
    for (const Bytes* part : {&first, &second}) {
        exchange.push_back(device(*part));
        // The device's two bytes of the exchange, 7E and 7F, are told by value and count neither
        // towards the payload length nor towards the check byte.
        exchange.push_back(device({0x7E}));
        exchange.push_back(host({kAck}));
        exchange.push_back(device({0x7F}));
    }
    exchange.push_back(device(rest));
    // The payload is 3075 bytes of 01, so its sum is 3075; 3075 % 256 = 3, and 0x100 - 3 = 0xFD,
    // the "fd" in the events.
    exchange.push_back(device({static_cast<uint8_t>(0x100 - 3075 % 256)}));
    exchange.push_back(host({kAck}));
    EXPECT_EQ(decode(exchange),
              (std::vector<std::string>{
                  "handshake: device opens to send, normal mode (SYN)",
                  "handshake: host accepts (DC3)", "start mark: header block follows",
                  "header block: DC@ (no name), 39 bytes, payload 3075 bytes",
                  "the host answers ACK: payload follows", "payload start: 3075 bytes",
                  "intermediate exchange after payload byte 1024",
                  "intermediate exchange done: device 7e, host ACK, device 7f; payload resumes",
                  "intermediate exchange after payload byte 2048",
                  "intermediate exchange done: device 7e, host ACK, device 7f; payload resumes",
                  "payload end: 3075 bytes", "check byte fd: matches the payload",
                  "the host answers ACK: record accepted"}));
}

// This block has a single pause, after 190 payload bytes, which is byte 189. The host answers it
// with 15 in place of ACK: the decoder tells the failure, stays in step and takes the device's
// next byte as the end of the pause.
TEST(Decoder, FollowsTheExchangeOfAShortProgramBlockWithZ) {
    const Bytes block = velmo::test::short_program_z_block();
    // Only 190 of the 242 announced bytes are sent, so neither a payload end nor a check byte is
    // expected.
    std::vector<Burst> exchange = {
        device({kSyn}), host({kDc3}),         device(framed(block)),
        host({kAck}),   device({kStartMark}), device(Bytes(190, 0x00)),
        device({0x01}), host({0x15}),         device({0x02}),
    };
    const std::vector<std::string> events = decode(exchange);
    // Two events for the handshake, two for the block, one each for the answer and the payload
    // start, then three for the pause.
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[3], "header block: P 'PZ', 39 bytes, payload 242 bytes");
    EXPECT_EQ(events[6], "intermediate exchange after payload byte 189");
    EXPECT_EQ(events[7], "failure: the host answers 15 in the intermediate exchange where ACK "
                         "was due");
    EXPECT_EQ(events[8],
              "intermediate exchange done: device 01, host ACK, device 02; payload resumes");
}

// Every fault the receiver or the sender can make inside the exchange.
TEST(Decoder, TellsFaultsInsideTheIntermediateExchange) {
    const Bytes block = velmo::test::short_program_z_block();
    // Shared start of the cases, up to the byte after which the pause is due. It yields seven
    // events, the last of them telling the pause.
    const std::vector<Burst> to_the_exchange = {device({kSyn}),        host({kDc3}),
                                                device(framed(block)), host({kAck}),
                                                device({kStartMark}),  device(Bytes(190, 0x00))};
    // clang-format off
    const struct { const char* label; std::vector<Burst> exchange; std::vector<std::string> told; } cases[] = {
        {"the host before the sender's byte", {host({0x44}), device({0x01}), host({kAck}), device({0x02})},
         {"unexpected byte 44 from the host in the intermediate exchange",
          "intermediate exchange done: device 01, host ACK, device 02; payload resumes"}},
        {"the sender where the ACK is due", {device({0x01}), device({0x09}), device({0x02})},
         {"failure: the device sends 09 where the host's ACK was due",
          "intermediate exchange done: device 01, host ACK, device 02; payload resumes"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Names the case in a failure message, as all the cases run inside one test.
        SCOPED_TRACE(c.label);
        // A copy, so that each case adds its bytes to the same untouched start.
        std::vector<Burst> exchange = to_the_exchange;
        exchange.insert(exchange.end(), c.exchange.begin(), c.exchange.end());
        const std::vector<std::string> events = decode(exchange);
        ASSERT_GE(events.size(), 7u);
        EXPECT_EQ(events[6], "intermediate exchange after payload byte 189");
        // The two faults are handled differently. A host byte before the device's first is told
        // and passed over, so the full pause still follows. A device byte in place of the ACK uses
        // up that step, so the next device byte, 02, already ends the pause.
        EXPECT_EQ(std::vector<std::string>(events.begin() + 7, events.end()), c.told);
    }
}

// A record without a payload ends with the receiver's answer to its block,
// 00 or ACK, or with its ACK after a confirmed question.
TEST(Decoder, ARecordWithoutPayloadEndsAtTheAnswer) {
    // clang-format off
    const struct { const char* label; std::vector<Burst> answer; std::vector<std::string> told; } cases[] = {
        {"00", {device({kNul})}, {"the device answers 00: the record ends without payload"}},
        {"ACK", {device({kAck})}, {"the device answers ACK: the record ends without payload"}},
        {"confirmed", {device({kConfirm}), host({kAck}), device({kAck})},
         {"the device asks for confirmation ('!')", "the host confirms (ACK)",
          "the device acknowledges: the record ends without payload"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Length 0 makes this a record without payload, so the same ACK that would otherwise
        // announce the payload ends the record here.
        std::vector<Burst> exchange = {
            host({kSyn}), device({kDc3}),
            host(framed(generated_block(record(VELMO_FMT_TXT, 0, "ABC", 0))))};
        exchange.insert(exchange.end(), c.answer.begin(), c.answer.end());
        // The next start mark begins the next block: the record is over.
        exchange.push_back(host({kStartMark}));
        const std::vector<std::string> events = decode(exchange);
        ASSERT_GE(events.size(), 4u);
        std::vector<std::string> told = c.told;
        // Without this event the record would not be over: a decoder still waiting for a payload
        // would take the mark as the payload's start.
        told.push_back("start mark: header block follows");
        EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()), told);
    }
}

// The END block follows the request directly, with no device byte between them. A decoder that
// waited for an answer to the request would tell the next start mark as out of place.
TEST(Decoder, ARequestIsNotAnsweredAndTheNextRecordFollows) {
    const Bytes request = block(velmo::test::text("REQ"), kLongBlock);
    const std::vector<std::string> events = decode({
        host({kAck}),
        device({kDc3}),
        host(framed(request)),
        host(framed(end_block())),
        device({kNul}),
    });
    // Skips the two handshake events, here an interactive opening with ACK that the device accepts
    // with DC3.
    EXPECT_EQ(
        std::vector<std::string>(events.begin() + 2, events.end()),
        (std::vector<std::string>{
            "start mark: header block follows",
            "header block: REQ (no name), 49 bytes, no payload (a request: the receiver does not "
            "answer)",
            "start mark: header block follows", "header block: END (no name), 49 bytes, no payload",
            "the device answers 00: the record ends without payload", "end of the exchange"}));
}

// The same kind of stray byte is told differently by where it falls: before a handshake, between
// records and inside a header block.
TEST(Decoder, TellsBytesOutOfPlace) {
    EXPECT_EQ(decode({host({0x41})}),
              (std::vector<std::string>{"unexpected byte 41 from the host before a handshake"}));
    // The handshake is complete, so its events come first and only the last one is compared.
    EXPECT_EQ(decode({host({kSyn}), device({kDc3}), host({0x41})}).back(),
              "failure: the host sends 41 where a start mark was due");
    // The host has sent the start mark and one byte of the block, so the block is still open when
    // the device speaks.
    EXPECT_EQ(
        decode({host({kSyn}), device({kDc3}), host({kStartMark, 0x54}), device({0x06})}).back(),
        "unexpected byte 06 from the device inside the header block");
}

} // namespace
