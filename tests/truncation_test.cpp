// A peer that stops after k bytes, for every k through a whole exchange: the
// opening byte, the start mark and block, the payload's start mark, the
// payload with its intermediate exchange, and the check byte. Each cut runs
// on a line of its own with the 0.1 s time-out, many at once.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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
    return out << "{result " << o.result << ", status " << o.status << ", written ["
               << to_hex(o.written) << "], transmitted " << o.transmitted << ", crc " << int{o.crc}
               << ", name " << o.owns_name << ", data " << o.owns_data << "}";
}

// Part of the exchange, and the outcome when the peer stops after `i` of its bytes.
struct Segment {
    Bytes bytes;
    std::function<Outcome(std::size_t i)> cut;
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
        const Bytes dc3{kDc3};
        const Bytes acked{kDc3, kAck};
        const Bytes exchanged{kDc3, kAck, kAck};
        const auto io_error = [](Bytes written, int32_t at, bool blocks) {
            return Outcome{1,     VELMO_ST_IO_ERROR, std::move(written), at, kCrcBefore, blocks,
                           blocks};
        };
        std::vector<Segment> s;
        s.push_back({{kSyn}, [](std::size_t) {
                         return Outcome{1, VELMO_ST_IO_ERROR, {}, 0, kCrcBefore, false, false};
                     }});
        s.push_back({{kStartMark}, [=](std::size_t) { return io_error(dc3, 0, false); }});
        s.push_back(
            {block, [=](std::size_t i) { return io_error(dc3, static_cast<int32_t>(i), false); }});
        s.push_back({{kStartMark}, [=](std::size_t) { return io_error(acked, 0, true); }});
        const std::size_t first = exchange_after < 0 ? payload.size() : exchange_after + 1u;
        s.push_back(
            {Bytes(payload.begin(), payload.begin() + static_cast<long>(first)),
             [=](std::size_t i) { return io_error(acked, static_cast<int32_t>(i), true); }});
        if (exchange_after >= 0) {
            // The exchange's reads are not checked: a byte missing there costs a
            // time-out each, the ACK goes out all the same, and the next payload
            // byte is the first that the loop finds missing.
            const auto next = static_cast<int32_t>(first);
            s.push_back(
                {{0xE1, 0xE2}, [=](std::size_t) { return io_error(exchanged, next, true); }});
            s.push_back({Bytes(payload.begin() + static_cast<long>(first), payload.end()),
                         [=](std::size_t i) {
                             return io_error(exchanged, next + static_cast<int32_t>(i), true);
                         }});
        }
        const Bytes before_check = exchange_after >= 0 ? exchanged : acked;
        const auto length = static_cast<int32_t>(payload.size());
        // The check byte's read is not checked either: without it the record
        // is done, the crc keeps what it had, and the peer still gets ACK.
        s.push_back({{kCheckByte}, [=](std::size_t) {
                         return Outcome{0,      VELMO_ST_DONE, concat({before_check, {kAck}}),
                                        length, kCrcBefore,    true,
                                        true};
                     }});
        return s;
    }

    Bytes stream() const {
        Bytes all;
        for (const Segment& seg : segments()) all = concat({all, seg.bytes});
        return all;
    }

    Outcome expected(std::size_t k) const {
        std::size_t start = 0;
        for (const Segment& seg : segments()) {
            if (k < start + seg.bytes.size()) return seg.cut(k - start);
            start += seg.bytes.size();
        }
        Outcome whole = segments().back().cut(0);
        whole.crc = kCheckByte;
        return whole;
    }
};

Outcome receive_first(const Bytes& peer) {
    Line line;
    line.pty.write_master(peer);
    velmodata d{};
    d.crc = kCrcBefore;
    Outcome out;
    out.result = run_bounded(line.pty, [&] {
        if (velmo_handshake_receive(line.fd, &d) != 0) return 1;
        return velmo_receive(line.fd, &d, velmo_empty_status_callback);
    });
    out.status = d.status;
    out.written = line.pty.drain_master();
    out.transmitted = d.transmitted;
    out.crc = d.crc;
    out.owns_name = d.name != nullptr;
    out.owns_data = d.data != nullptr;
    std::free(d.name);
    std::free(d.data);
    return out;
}

Bytes pattern(std::size_t n) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
    return p;
}

Bytes short_program_z_block() {
    Bytes b(39, kFill);
    b[0] = 'P';
    b[1] = 'Z';
    b[2] = 0;
    b[3] = 0;
    return b;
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

INSTANTIATE_TEST_SUITE_P(Records, Truncation,
                         testing::Values(Exchange{"text_record", text_block(3, "C"), pattern(3)},
                                         Exchange{"short_program_with_exchange",
                                                  short_program_z_block(), pattern(242), 189}),
                         ByLabel{});

} // namespace
