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
#include "support/cases.hpp"
#include "support/hex.hpp"
#include "support/pty.hpp"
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
    return out << "{result " << o.result << ", status " << o.status << ", written ["
               << to_hex(o.written) << "], detail " << o.detail << "}";
}

// One point of the exchange where a peer byte decides what follows.
struct Point {
    const char* label;
    // Runs the exchange with `byte` at the point; the first `before` bytes
    // written are those due before the point, and are checked apart.
    std::function<Outcome(uint8_t byte, Bytes& before)> exchange;
    Bytes before;                       // what the library writes before it reads the point's byte
    std::map<uint8_t, Outcome> answers; // bytes with an outcome of their own
    Outcome otherwise;
};

const Bytes kPayload = {0x01, 0x02, 0x03};
constexpr uint8_t kPayloadCrc = 0xFA;

// Runs `op` on a fresh line with everything the peer sends already queued.
Outcome on_line(const Bytes& peer, velmodata& d, const std::function<int32_t(int)>& op) {
    Line line;
    line.pty.write_master(peer);
    d.status = kUntouched;
    const int32_t result = run_bounded(line.pty, [&] { return op(line.fd); });
    return {result, d.status, line.pty.drain_master()};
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

// The text record {01 02 03} sent with a callback that confirms or declines.
Bytes framed_text_header() {
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.name = const_cast<char*>("T");
    d.length = 3;
    velmo_hdr_generate(&d);
    return concat({{kStartMark}, Bytes(d.rawheader, d.rawheader + d.hlength)});
}

int32_t confirming(velmodata* d) { return d->status == VELMO_ST_CONFIRM ? 1 : 0; }

Outcome send_text(const Bytes& peer, velmo_status_callback callback, std::size_t before,
                  Bytes& head) {
    Bytes payload = kPayload;
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.name = const_cast<char*>("T");
    d.length = 3;
    d.data = payload.data();
    return after_point(on_line(peer, d, [&](int fd) { return velmo_send(fd, &d, callback); }),
                       before, head);
}

const Bytes kFramedPayload = concat({{kStartMark}, kPayload, {kPayloadCrc}});

// A short 'P' block with byte 1 'Z': 242 payload bytes, an exchange after byte 189.
Bytes short_program_z(uint8_t exchanged) {
    Bytes b(39, kFill);
    b[0] = 'P';
    b[1] = 'Z';
    b[2] = 0;
    b[3] = 0;
    Bytes s = concat({{kStartMark}, b, {kStartMark}});
    for (int i = 0; i < 242; ++i) {
        s.push_back(static_cast<uint8_t>(i));
        if (i == 189) s.insert(s.end(), {exchanged, exchanged});
    }
    s.push_back(0x00);
    return s;
}

std::vector<Point> points() {
    const Outcome refused{1, VELMO_ST_HANDSHAKE_FAILED, {}};
    const Outcome opened{0, kUntouched, {}};
    const Bytes header = framed_text_header();
    const Bytes end_block = concat({Bytes{'E', 'N', 'D'}, Bytes(46, kFill)});
    const Outcome done{0, VELMO_ST_DONE, {}};
    const Outcome done_with_payload{0, VELMO_ST_DONE, kFramedPayload};
    return {
        {"handshake_send_normal",
         [](uint8_t b, Bytes& head) { return handshake_send(0, b, head); },
         {kSyn},
         {{kDc3, opened}},
         refused},
        {"handshake_send_interactive",
         [](uint8_t b, Bytes& head) { return handshake_send(1, b, head); },
         {kAck},
         {{kDc3, opened}, {kAck, opened}},
         refused},
        {"handshake_receive",
         handshake_receive,
         {},
         {{kNak, {0, kUntouched, {kDc3}, 1}}, {kSyn, {0, kUntouched, {kDc3}, 0}}},
         {1, VELMO_ST_HANDSHAKE_FAILED, {}, 7}},
        {"receive_first_start_mark",
         [end_block](uint8_t b, Bytes& head) {
             return receive(concat({{b}, end_block}), 0, head);
         },
         {},
         {{kStartMark, {0, VELMO_ST_DONE, {kNul}}}},
         {1, VELMO_ST_IO_ERROR, {}}},
        {"send_header_answer",
         [](uint8_t b, Bytes& head) {
             return send_text({b, kAck}, velmo_empty_status_callback, 50, head);
         },
         header,
         {{kNul, done},
          {kAck, done_with_payload},
          {kNak, {1, VELMO_ST_REFUSED, {}}},
          {kConfirm, {1, VELMO_ST_CANCELLED, {kNak}}},
          {kMemFull, {1, VELMO_ST_NO_MEMORY, {}}},
          {kError, {1, VELMO_ST_DATA_ERROR, {}}}},
         {1, VELMO_ST_PROTOCOL_ERROR, {}}},
        {"send_reply_to_confirmation",
         [](uint8_t b, Bytes& head) {
             return send_text({kConfirm, b, kAck}, confirming, 51, head);
         },
         concat({header, {kAck}}),
         {{kAck, done_with_payload}},
         {1, VELMO_ST_PROTOCOL_ERROR, {}}},
        {"send_reply_to_declined_confirmation",
         [](uint8_t b, Bytes& head) {
             return send_text({kConfirm, b}, velmo_empty_status_callback, 51, head);
         },
         concat({header, {kNak}}),
         {{kAck, {1, VELMO_ST_CANCELLED, {}}}},
         {1, VELMO_ST_PROTOCOL_ERROR, {}}},
        {"receive_payload_start_mark",
         [](uint8_t b, Bytes& head) {
             return receive(concat({{kStartMark}, text_block(3, "T"), {b}, kPayload, {0}}), 1,
                            head);
         },
         {kAck},
         {{kStartMark, {0, VELMO_ST_DONE, {kAck}}}},
         {1, VELMO_ST_IO_ERROR, {}}},
        {"send_final_answer",
         [](uint8_t b, Bytes& head) {
             return send_text({kAck, b}, velmo_empty_status_callback, 55, head);
         },
         concat({header, kFramedPayload}),
         {{kAck, done}},
         {1, VELMO_ST_DATA_ERROR, {}}},
        {"receive_check_byte_kept",
         [](uint8_t b, Bytes& head) {
             return receive(concat({{kStartMark}, text_block(3, "T"), {kStartMark}, kPayload, {b}}),
                            1, head, [](const velmodata& d) { return int32_t{d.crc}; });
         },
         {kAck},
         {},
         {0, VELMO_ST_DONE, {kAck}, kTheByte}},
        {"receive_exchange_bytes_discarded",
         [](uint8_t b, Bytes& head) {
             return receive(short_program_z(b), 1, head, [](const velmodata& d) {
                 bool intact = d.length == 242 && d.data != nullptr;
                 for (uint32_t i = 0; intact && i < d.length; ++i) intact = d.data[i] == i;
                 return int32_t{intact};
             });
         },
         {kAck},
         {},
         {0, VELMO_ST_DONE, {kAck, kAck}, 1}},
    };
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
