// SPDX-License-Identifier: MIT
// Every value of every byte the library reads from the peer and acts on:
// both handshake sides, the first start mark, the answer to a header block,
// both replies to a confirmation, the payload's start mark, the final answer,
// and the bytes the receiver keeps or discards without looking.
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/callbacks.hpp"
#include "support/cases.hpp"
#include "support/peer_record.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::test;
using namespace velmo::wire;

namespace {

using velmo::test::PrintTo;

constexpr int32_t kUntouched = 99; // status before the call; success leaves it
constexpr int32_t kTheByte = -1;   // detail: the byte that was tried
constexpr int32_t kNoDetail = -2;

struct Outcome {
    int32_t result;
    int32_t status;
    Bytes written; // after what the library writes before the point
    int32_t detail = kNoDetail;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{result " << o.result << ", " << status_label(o.status) << ", written ["
               << to_hex(o.written) << "], detail " << o.detail << "}";
}

// Runs an exchange with `byte` at the point; the first bytes written, those
// due before the point, go to `before`.
using Exchange = std::function<Outcome(uint8_t byte, Bytes& before)>;

// One point of the exchange where a peer byte decides what follows.
struct Point {
    const char* label;
    Exchange exchange;
    Bytes before;                       // what the library writes before it reads the point's byte
    std::map<uint8_t, Outcome> answers; // bytes with an outcome of their own
    Outcome otherwise;
};

const Bytes kPayload = {0x01, 0x02, 0x03};

// Runs `op` on a fresh line with everything the peer sends already queued.
Outcome on_line(const Bytes& peer, velmodata& d, const std::function<int32_t(int)>& op) {
    PtyLine line;
    line.peer_sends(peer);
    d.status = kUntouched;
    const int32_t result = run_bounded(line.pty, [&] { return op(line.fd); });
    return {result, d.status, line.written()};
}

// Splits off what was written before the point.
Outcome after_point(Outcome out, std::size_t before, Bytes& head) {
    const std::size_t n = std::min(before, out.written.size());
    head.assign(out.written.begin(), out.written.begin() + static_cast<long>(n));
    out.written.erase(out.written.begin(), out.written.begin() + static_cast<long>(n));
    return out;
}

Outcome handshake_send(int32_t interactive, uint8_t byte, Bytes& before) {
    velmodata d{};
    d.interactive = interactive;
    return after_point(on_line({byte}, d, [&](int fd) { return velmo_handshake_send(fd, &d); }), 1,
                       before);
}

Outcome handshake_send_normal(uint8_t byte, Bytes& before) {
    return handshake_send(0, byte, before);
}
Outcome handshake_send_interactive(uint8_t byte, Bytes& before) {
    return handshake_send(1, byte, before);
}

Outcome handshake_receive(uint8_t byte, Bytes&) {
    velmodata d{};
    d.interactive = 7;
    Outcome out = on_line({byte}, d, [&](int fd) { return velmo_handshake_receive(fd, &d); });
    out.detail = d.interactive;
    return out;
}

// `detail_of`, when given, reads the detail off the record before its
// blocks are released.
Outcome receive(const Bytes& peer, std::size_t before, Bytes& head,
                const std::function<int32_t(const velmodata&)>& detail_of = {}) {
    velmodata d{};
    d.crc = 0xA5;
    Outcome out = after_point(
        on_line(peer, d,
                [&](int fd) { return velmo_receive(fd, &d, velmo_empty_status_callback); }),
        before, head);
    if (detail_of) out.detail = detail_of(d);
    std::free(d.name);
    std::free(d.data);
    return out;
}

Outcome receive_first_start_mark(uint8_t byte, Bytes& before) {
    return receive(concat({{byte}, end_block()}), 0, before);
}

Outcome receive_payload_start_mark(uint8_t byte, Bytes& before) {
    return receive(concat({framed(text_block(3, "T")), {byte}, kPayload, {0}}), 1, before);
}

Outcome receive_check_byte(uint8_t byte, Bytes& before) {
    return receive(PeerRecord{text_block(3, "T"), kPayload, {}, byte}.stream(), 1, before,
                   [](const velmodata& d) { return int32_t{d.crc}; });
}

// The bytes of the exchange after payload byte 189 of a short 'P' block with 'Z'.
Outcome receive_exchange_bytes(uint8_t byte, Bytes& before) {
    const Bytes payload = pattern(kShortProgramZPayload);
    const PeerRecord record{short_program_z_block(), payload, {189}, 0x00, byte, byte};
    return receive(record.stream(), 1, before, [&](const velmodata& d) {
        return int32_t{d.data != nullptr && Bytes(d.data, d.data + d.length) == payload};
    });
}

// The text record {01 02 03}, sent with a callback that confirms or declines.
int32_t confirming(velmodata* d) { return d->status == VELMO_ST_CONFIRM ? 1 : 0; }

Outcome send_text(const Bytes& peer, velmo_status_callback callback, std::size_t before,
                  Bytes& head) {
    Bytes payload = kPayload;
    velmodata d = text_record(payload, "T");
    return after_point(on_line(peer, d, [&](int fd) { return velmo_send(fd, &d, callback); }),
                       before, head);
}

Outcome send_header_answer(uint8_t byte, Bytes& before) {
    return send_text({byte, kAck}, velmo_empty_status_callback, 50, before);
}
Outcome send_reply_to_confirmation(uint8_t byte, Bytes& before) {
    return send_text({kConfirm, byte, kAck}, confirming, 51, before);
}
Outcome send_reply_to_decline(uint8_t byte, Bytes& before) {
    return send_text({kConfirm, byte}, velmo_empty_status_callback, 51, before);
}
Outcome send_final_answer(uint8_t byte, Bytes& before) {
    return send_text({kAck, byte}, velmo_empty_status_callback, 55, before);
}

std::vector<Point> points() {
    Bytes payload = kPayload;
    const Bytes header = framed(generated_block(text_record(payload, "T")));
    const Bytes sent = framed_payload(kPayload);
    const Outcome refused{1, VELMO_ST_HANDSHAKE_FAILED, {}};
    const Outcome opened{0, kUntouched, {}};
    const Outcome done{0, VELMO_ST_DONE, {}};
    const Outcome done_with_payload{0, VELMO_ST_DONE, sent};
    const Outcome protocol_error{1, VELMO_ST_PROTOCOL_ERROR, {}};
    const Outcome io_error{1, VELMO_ST_IO_ERROR, {}};
    // clang-format off
    const std::map<uint8_t, Outcome> header_answers = {
        {kNul,     done},
        {kAck,     done_with_payload},
        {kNak,     {1, VELMO_ST_REFUSED, {}}},
        {kConfirm, {1, VELMO_ST_CANCELLED, {kNak}}},
        {kMemFull, {1, VELMO_ST_NO_MEMORY, {}}},
        {kError,   {1, VELMO_ST_DATA_ERROR, {}}},
    };
    return {
        {"handshake_send_normal",               handshake_send_normal,      {kSyn},                 {{kDc3, opened}},                                                                    refused},
        {"handshake_send_interactive",          handshake_send_interactive, {kAck},                 {{kDc3, opened}, {kAck, opened}},                                                    refused},
        {"handshake_receive",                   handshake_receive,          {},                     {{kNak, {0, kUntouched, {kDc3}, 1}}, {kSyn, {0, kUntouched, {kDc3}, 0}}},            {1, VELMO_ST_HANDSHAKE_FAILED, {}, 7}},
        {"receive_first_start_mark",            receive_first_start_mark,   {},                     {{kStartMark, {0, VELMO_ST_DONE, {kNul}}}},                                          io_error},
        {"send_header_answer",                  send_header_answer,         header,                 header_answers,                                                                      protocol_error},
        {"send_reply_to_confirmation",          send_reply_to_confirmation, concat({header, {kAck}}), {{kAck, done_with_payload}},                                                       protocol_error},
        {"send_reply_to_declined_confirmation", send_reply_to_decline,      concat({header, {kNak}}), {{kAck, {1, VELMO_ST_CANCELLED, {}}}},                                             protocol_error},
        {"receive_payload_start_mark",          receive_payload_start_mark, {kAck},                 {{kStartMark, {0, VELMO_ST_DONE, {kAck}}}},                                          io_error},
        {"send_final_answer",                   send_final_answer,          concat({header, sent}), {{kAck, done}},                                                                      {1, VELMO_ST_DATA_ERROR, {}}},
        {"receive_check_byte_kept",             receive_check_byte,         {kAck},                 {},                                                                                  {0, VELMO_ST_DONE, {kAck}, kTheByte}},
        {"receive_exchange_bytes_discarded",    receive_exchange_bytes,     {kAck},                 {},                                                                                  {0, VELMO_ST_DONE, {kAck, kAck}, 1}},
    };
    // clang-format on
}

class PeerByte : public testing::TestWithParam<Point> {};

TEST_P(PeerByte, EveryValueHasTheOutcomeOfTheTable) {
    const Point& p = GetParam();
    for (int value = 0; value < 256; ++value) {
        const auto b = static_cast<uint8_t>(value);
        Bytes before;
        Outcome got = p.exchange(b, before);
        const auto it = p.answers.find(b);
        Outcome want = it != p.answers.end() ? it->second : p.otherwise;
        if (want.detail == kTheByte) want.detail = b;
        EXPECT_EQ(before, p.before) << "byte 0x" << to_hex({b});
        EXPECT_EQ(got, want) << "byte 0x" << to_hex({b});
    }
}

INSTANTIATE_TEST_SUITE_P(Points, PeerByte, testing::ValuesIn(points()), ByLabel{});

} // namespace
