// SPDX-License-Identifier: MIT
// Sending a record whose receiver makes intermediate exchanges inside the
// payload. The receiver of a "DC@" record reads one byte, writes ACK and
// reads one more after payload bytes 1024 and 2048; that of a short 'P' block
// whose byte 1 is 'Z' after payload byte 189. velmo::Line::send_block() puts
// a byte there, waits for the ACK and puts one more. Transcripts of the line
// against a scripted peer that receives as such a receiver does.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/scripted_line.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using velmo::Status;
using velmo::test::PrintTo;
namespace wire = velmo::wire;
namespace exchanges = velmo::exchanges;

// A record with a 39-byte block of its own, as a record file holds it.
velmo::Record own_record(const Bytes& block, int32_t format, int32_t datatype,
                         const Bytes& payload) {
    velmo::Record record;
    std::copy(block.begin(), block.end(), record.get()->rawheader);
    record.get()->hlength = static_cast<int32_t>(block.size());
    record.set_format(format);
    record.set_datatype(datatype);
    record.set_payload(payload);
    return record;
}

struct ExchangeKind {
    std::string label;
    Bytes block;
    int32_t format;
    int32_t datatype;
    std::size_t length;
    std::vector<std::size_t> after; // payload bytes followed by an exchange
};

// clang-format off
const ExchangeKind kColourScreen{"colour_screen", block({'D', 'C', '@'}, wire::kShortBlock),
                                 VELMO_FMT_DC, 0, 3075, {1024, 2048}};
const ExchangeKind kShortProgramZ{"short_program_z", short_program_z_block(), VELMO_FMT_TXT,
                                  VELMO_DT_P, 242, {189}};
const ExchangeKind kShortProgram{"short_program", block({'P', 'A', 0x00, 0x00, 20}, wire::kShortBlock),
                                 VELMO_FMT_TXT, VELMO_DT_P, 18, {}};
// clang-format on

// Sends `record` with its own block on `w`'s line while the peer plays
// `script`.
velmo::Result<void> send_block(ScriptedLine& w, velmo::Record& record, Script script) {
    return w.run(std::move(script), [&](velmo::Line& line) {
        return line.send_block(record, [](velmo::RecordView) {});
    });
}

// The receiver's side: ACK to the block, then at each exchange the payload
// bytes up to it and the sender's byte, answered ACK; the rest of the
// payload, the sender's byte after the last ACK and the check byte, answered
// ACK.
Script receiving(const ExchangeKind& kind) {
    Script script = {await(1 + kind.block.size()), send({wire::kAck})};
    std::size_t sent_so_far = 0;
    std::size_t framing = 1; // the start mark before the payload
    for (const std::size_t at : kind.after) {
        script.push_back(await(framing + (at + 1 - sent_so_far) + 1));
        script.push_back(send({wire::kAck}));
        sent_so_far = at + 1;
        framing = 1; // the sender's byte after the ACK
    }
    script.push_back(await(framing + (kind.length - sent_so_far) + 1));
    script.push_back(send({wire::kAck}));
    return script;
}

// What the sender writes: the block, then the payload with the two bytes
// around each ACK, then the check byte.
Bytes written_by_sender(const ExchangeKind& kind, const Bytes& payload) {
    Bytes out = concat({framed(kind.block), {wire::kStartMark}});
    std::size_t from = 0;
    for (const std::size_t at : kind.after) {
        out.insert(out.end(), payload.begin() + static_cast<long>(from),
                   payload.begin() + static_cast<long>(at) + 1);
        out.push_back(exchanges::kAsk);
        out.push_back(exchanges::kResume);
        from = at + 1;
    }
    out.insert(out.end(), payload.begin() + static_cast<long>(from), payload.end());
    out.push_back(wire::check_byte(payload));
    return out;
}

class SendBlockExchange : public testing::TestWithParam<ExchangeKind> {};

TEST_P(SendBlockExchange, MatchesTheReceiversExchangesByteForByte) {
    const ExchangeKind& kind = GetParam();
    const Bytes payload = pattern(kind.length);
    velmo::Record record = own_record(kind.block, kind.format, kind.datatype, payload);
    ScriptedLine w;
    const velmo::Result<void> sent = send_block(w, record, receiving(kind));
    ASSERT_TRUE(sent) << velmo::message(sent.error());
    EXPECT_EQ(w.written, written_by_sender(kind, payload));
    EXPECT_EQ(record.status(), Status::done);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SendBlockExchange,
                         testing::Values(kColourScreen, kShortProgramZ, kShortProgram), ByLabel());

struct AnswerCase {
    std::string label;
    Script at_first_exchange; // what the receiver does there
    Status status;
};

class SendBlockExchangeAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(SendBlockExchangeAnswer, AnythingButAckStopsTheSendThere) {
    const Bytes payload = pattern(kColourScreen.length);
    velmo::Record record = own_record(kColourScreen.block, VELMO_FMT_DC, 0, payload);
    Script script = {await(1 + kColourScreen.block.size()), send({wire::kAck}),
                     await(1 + 1025 + 1)};
    script.insert(script.end(), GetParam().at_first_exchange.begin(),
                  GetParam().at_first_exchange.end());
    ScriptedLine w;
    const velmo::Result<void> sent = send_block(w, record, script);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), GetParam().status);
    EXPECT_EQ(record.status(), GetParam().status);
    // Nothing follows the sender's byte before the ACK: no resuming byte, no
    // more payload, no check byte.
    const Bytes up_to_the_exchange = concat({framed(kColourScreen.block),
                                             framed(Bytes(payload.begin(), payload.begin() + 1025)),
                                             {exchanges::kAsk}});
    EXPECT_EQ(w.written, up_to_the_exchange);
    EXPECT_EQ(record.payload().data() != nullptr, true) << "the record keeps its payload";
    EXPECT_EQ(record.format(), VELMO_FMT_DC);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SendBlockExchangeAnswer,
    testing::Values(AnswerCase{"silence", {}, Status::io_error},
                    AnswerCase{"nak", {send({wire::kNak})}, Status::protocol_error},
                    AnswerCase{"start_mark", {send({wire::kStartMark})}, Status::protocol_error}),
    ByLabel());

TEST(SendBlockExchange, AStatusCallableThatStopsAtTheByteMakesNoExchange) {
    const Bytes payload = pattern(kColourScreen.length);
    velmo::Record record = own_record(kColourScreen.block, VELMO_FMT_DC, 0, payload);
    ScriptedLine w;
    const velmo::Result<void> sent =
        w.run({await(1 + kColourScreen.block.size()), send({wire::kAck})}, [&](velmo::Line& line) {
            return line.send_block(record, [](velmo::RecordView r) {
                return r.status() == Status::sending_data && r.transmitted() == 1024;
            });
        });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), Status::cancelled);
    EXPECT_EQ(w.written.size(), 1 + kColourScreen.block.size() + 1 + 1025) << "no byte for an ACK";
}

TEST(ExchangePoints, TheCppLayerAndTheLibraryAgreeOnEveryPayloadByte) {
    for (int32_t format = 0; format <= VELMO_FMT_EN + 1; ++format) {
        for (int32_t datatype = 0; datatype <= VELMO_DT_P + 1; ++datatype) {
            for (const uint8_t byte1 : {uint8_t{'Z'}, uint8_t{'A'}, uint8_t{0}}) {
                for (int32_t index = -1; index <= 3100; ++index) {
                    ASSERT_EQ(exchanges::after(format, datatype, byte1, index),
                              wire::has_exchange_after(format, datatype, byte1, index))
                        << "format " << format << " datatype " << datatype << " byte 1 "
                        << int{byte1} << " index " << index;
                }
            }
        }
    }
    EXPECT_EQ(exchanges::kAsk, wire::kExchangeAsk);
    EXPECT_EQ(exchanges::kResume, wire::kExchangeResume);
    EXPECT_EQ(exchanges::kAnswer, wire::kAck);
}

} // namespace
