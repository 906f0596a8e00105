// SPDX-License-Identifier: MIT
// A peer that stops after k bytes, for every k through a whole exchange: the
// opening byte, the start mark and block, the payload's start mark, the
// payload with its intermediate exchange, and the check byte. Each cut runs
// on a line of its own with the 0.1 s time-out, many at once.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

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

constexpr uint8_t kCrcBefore = 0xA5; // crc before the receive; an unread check byte keeps it
constexpr uint8_t kCheckByte = 0x5C;
constexpr std::size_t kWorkers = 16;

struct Outcome {
    int32_t result = -1;
    int32_t status = 0;
    Bytes written;
    int32_t transmitted = 0;
    uint8_t crc = 0;
    bool owns_name = false; // the record holds a name block
    bool owns_data = false; // and a payload block
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{result " << o.result << ", " << status_label(o.status) << ", written ["
               << to_hex(o.written) << "], transmitted " << o.transmitted << ", crc " << int{o.crc}
               << ", name " << o.owns_name << ", data " << o.owns_data << "}";
}

// Part of the exchange, and the outcome when the peer stops inside it.
struct Segment {
    Bytes bytes;   // what the peer sends
    Bytes written; // what the receiver has written by then
    int32_t result;
    int32_t status;
    int32_t transmitted; // the index reached: this, plus the bytes of the
    bool plus_cut;       // segment that came when `plus_cut`
    bool owns_blocks;    // a name and a payload
};

// The receiving side's exchange for one record: opening byte, framed block,
// payload start mark, payload (with the peer's two bytes of an intermediate
// exchange after byte `exchange_after`, if any), check byte.
struct Exchange {
    const char* label;
    Bytes block;
    Bytes payload;
    int exchange_after = -1;

    std::vector<Segment> segments() const {
        const bool exchanges = exchange_after >= 0;
        const std::size_t first = exchanges ? exchange_after + 1u : payload.size();
        const Bytes head(payload.begin(), payload.begin() + static_cast<long>(first));
        const Bytes tail(payload.begin() + static_cast<long>(first), payload.end());
        const auto next = static_cast<int32_t>(first);
        const auto length = static_cast<int32_t>(payload.size());
        const Bytes dc3{kDc3};
        const Bytes acked{kDc3, kAck};
        const Bytes exchanged{kDc3, kAck, kAck};
        constexpr int32_t kIo = VELMO_ST_IO_ERROR;
        // The exchange's reads are not checked: a byte missing there costs a
        // time-out each, the ACK goes out all the same, and the next payload
        // byte is the first that the loop finds missing. The check byte's
        // read is not checked either: without it the record is done, the
        // crc keeps what it had, and the peer still gets ACK.
        // clang-format off
        std::vector<Segment> s = {
            // peer sends    receiver wrote  result  status  index  +cut   blocks
            {{kSyn},         {},             1,      kIo,    0,     false, false},
            {{kStartMark},   dc3,            1,      kIo,    0,     false, false},
            {block,          dc3,            1,      kIo,    0,     true,  false},
            {{kStartMark},   acked,          1,      kIo,    0,     false, true},
            {head,           acked,          1,      kIo,    0,     true,  true},
        };
        if (exchanges) {
            s.push_back({{0xE1, 0xE2}, exchanged, 1, kIo, next, false, true});
            s.push_back({tail,         exchanged, 1, kIo, next, true,  true});
        }
        s.push_back({{kCheckByte}, concat({exchanges ? exchanged : acked, {kAck}}), 0, VELMO_ST_DONE, length, false, true});
        // clang-format on
        return s;
    }

    Bytes stream() const {
        Bytes all;
        for (const Segment& seg : segments()) all = concat({all, seg.bytes});
        return all;
    }

    // The outcome when the peer stops after `k` bytes; past the last
    // segment's start, that of the whole exchange.
    Outcome expected(std::size_t k) const {
        const std::vector<Segment> all = segments();
        std::size_t start = 0;
        std::size_t i = 0;
        while (i + 1 < all.size() && k >= start + all[i].bytes.size())
            start += all[i++].bytes.size();
        const Segment& seg = all[i];
        const std::size_t cut = k - start;
        const bool whole = cut == seg.bytes.size();
        return {seg.result,
                seg.status,
                seg.written,
                seg.transmitted + (seg.plus_cut ? static_cast<int32_t>(cut) : 0),
                whole ? kCheckByte : kCrcBefore,
                seg.owns_blocks,
                seg.owns_blocks};
    }
};

Outcome receive_first(const Bytes& peer) {
    PtyLine line;
    line.peer_sends(peer);
    velmodata d{};
    d.crc = kCrcBefore;
    Outcome out;
    out.result = run_bounded(line.pty, [&] {
        if (velmo_handshake_receive(line.fd, &d) != 0) return 1;
        return velmo_receive(line.fd, &d, velmo_empty_status_callback);
    });
    out.status = d.status;
    out.written = line.written();
    out.transmitted = d.transmitted;
    out.crc = d.crc;
    out.owns_name = d.name != nullptr;
    out.owns_data = d.data != nullptr;
    std::free(d.name);
    std::free(d.data);
    return out;
}

class Truncation : public testing::TestWithParam<Exchange> {};

TEST_P(Truncation, EveryCutEndsWithTheOutcomeOfItsPlace) {
    const Exchange& ex = GetParam();
    const Bytes stream = ex.stream();
    std::vector<Outcome> got(stream.size() + 1);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (std::size_t k = next++; k <= stream.size(); k = next++) {
                got[k] =
                    receive_first(Bytes(stream.begin(), stream.begin() + static_cast<long>(k)));
            }
        });
    }
    for (std::thread& t : workers) t.join();
    for (std::size_t k = 0; k <= stream.size(); ++k) {
        EXPECT_EQ(got[k], ex.expected(k)) << "the peer stopped after " << k << " bytes";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Records, Truncation,
                         testing::Values(Exchange{"text_record",                 text_block(3, "C"),      pattern(3)},
                                         Exchange{"short_program_with_exchange", short_program_z_block(), pattern(kShortProgramZPayload), 189}),
                         ByLabel{});
// clang-format on

} // namespace
