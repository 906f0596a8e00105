// SPDX-License-Identifier: MIT
// Allocation failure: every allocation that an operation makes is made to
// fail in turn, and the operation must end as its contract says, with the
// failed block's field null, nothing else changed, and no block held but
// those the record owns. The test kit's counting makes the Nth allocation of
// the calling thread fail.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/counting.hpp"
#include "support/pty_line.hpp"
#include "support/run_counted.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using namespace velmo::wire;
using velmo::test::PrintTo;

// What one run with the Nth allocation failing saw.
struct Injected {
    std::size_t allocations = 0;     // calls made, the failed one included
    bool failed = false;             // whether the Nth call came at all
    std::vector<const void*> blocks; // blocks handed out
};

Injected injected(const Counts& c) {
    Injected out{c.allocations, c.failed, {}};
    for (std::size_t i = 0; i < c.kept_blocks; ++i) out.blocks.push_back(c.blocks[i].block);
    return out;
}

// Runs `op` with the Nth allocation on this thread failing.
Injected with_failing_allocation(std::size_t n, const std::function<void()>& op) {
    return injected(count_calls(
                        [&] {
                            op();
                            return 0;
                        },
                        n)
                        .counts);
}

// The blocks the record holds, in the order the library allocates them.
std::vector<const void*> owned(const velmodata& d) {
    std::vector<const void*> out;
    if (d.name != nullptr) out.push_back(d.name);
    if (d.data != nullptr) out.push_back(d.data);
    return out;
}

void release(velmodata& d) {
    std::free(d.name);
    std::free(d.data);
}

// Every field but the three pointers the library may set, as bytes to compare.
struct Fields {
    int32_t format, interactive, datatype, transmitted, status, unstackable, hlength;
    uint32_t length;
    uint8_t crc;
    Bytes rawheader;
    bool operator==(const Fields&) const = default;
};
Fields fields(const velmodata& d) {
    return {d.format,   d.interactive,
            d.datatype, d.transmitted,
            d.status,   d.unstackable,
            d.hlength,  d.length,
            d.crc,      Bytes(d.rawheader, d.rawheader + sizeof d.rawheader)};
}

struct TranslateCase {
    const char* label;
    Bytes block; // its first bytes; the rest is 0xFF
    uint32_t length;
    int32_t unstackable;
};

class TranslateAllocation : public testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateAllocation, FailedNameIsNullWithNoMemoryAndTheLengthSet) {
    const TranslateCase& c = GetParam();
    for (std::size_t n = 1;; ++n) {
        velmodata d{};
        std::memset(d.rawheader, kFill, sizeof d.rawheader);
        std::copy(c.block.begin(), c.block.end(), d.rawheader);
        velmo_hdr_get_format(&d);
        d.status = 42;
        d.crc = 0x77;
        d.transmitted = 5;
        d.interactive = 1;
        velmodata expected = d;
        expected.length = c.length;
        expected.unstackable = c.unstackable;
        const Injected run = with_failing_allocation(n, [&] { velmo_hdr_translate(&d); });
        if (run.failed) {
            expected.status = VELMO_ST_NO_MEMORY;
            EXPECT_EQ(d.name, nullptr) << "allocation " << n;
        } else {
            EXPECT_NE(d.name, nullptr);
        }
        EXPECT_EQ(fields(d), fields(expected)) << "allocation " << n;
        EXPECT_EQ(d.data, nullptr);
        EXPECT_EQ(run.blocks, owned(d)) << "allocation " << n;
        release(d);
        if (!run.failed) {
            EXPECT_EQ(run.allocations, 1u) << "translation allocates the name alone";
            break;
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Blocks, TranslateAllocation,
    testing::Values(TranslateCase{"text",            text_block(10, "A"),     10,   0},
                    TranslateCase{"colour_screen",   text("DC@"),             3075, 1},
                    TranslateCase{"short_program_z", short_program_z_block(), 242,  0},
                    TranslateCase{"request",         text("REQ"),             0,    1}),
    ByLabel{});
// clang-format on

// A receive with the Nth allocation failing: the peer sends a text record
// whose block names a payload of `length` bytes.
struct ReceiveRun {
    int32_t result;
    velmodata d;
    Bytes written;
    Injected injected;
};

ReceiveRun receive_with_failing_allocation(std::size_t n, uint32_t length) {
    PtyLine line;
    line.peer_sends(
        concat({framed(text_block(length, "R")), {kStartMark}, repeat(0x33, length), {0}}));
    ReceiveRun run{};
    const Counted c = run_counted(
        line.pty, [&] { return velmo_receive(line.fd, &run.d, velmo_empty_status_callback); }, n);
    run.result = c.result;
    run.injected = injected(c.counts);
    run.written = line.written();
    return run;
}

TEST(ReceiveAllocation, NameThenPayloadFailInTurn) {
    for (std::size_t n = 1;; ++n) {
        ReceiveRun r = receive_with_failing_allocation(n, 4);
        EXPECT_EQ(r.injected.blocks, owned(r.d)) << "allocation " << n;
        if (!r.injected.failed) {
            EXPECT_EQ(r.injected.allocations, 2u) << "the name, then the payload";
            EXPECT_EQ(r.result, 0);
            release(r.d);
            break;
        }
        if (n == 1) {
            // The name is lost, the receive goes on and the record arrives.
            EXPECT_EQ(r.d.name, nullptr);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.d.status, VELMO_ST_DONE);
            ASSERT_NE(r.d.data, nullptr);
            EXPECT_EQ(Bytes(r.d.data, r.d.data + r.d.length), repeat(0x33, 4));
            EXPECT_EQ(r.written, (Bytes{kAck, kAck}));
        } else {
            // The payload is refused after ACK went out; nothing more is read or written.
            EXPECT_NE(r.d.name, nullptr);
            EXPECT_STREQ(r.d.name, "R");
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.d.status, VELMO_ST_NO_MEMORY);
            EXPECT_EQ(r.d.data, nullptr);
            EXPECT_EQ(r.d.length, 4u);
            EXPECT_EQ(r.written, Bytes{kAck});
        }
        release(r.d);
    }
}

TEST(ReceiveAllocation, EmptyRecordAllocatesOnlyTheName) {
    for (std::size_t n = 1;; ++n) {
        ReceiveRun r = receive_with_failing_allocation(n, 0);
        EXPECT_EQ(r.result, 0) << "allocation " << n;
        EXPECT_EQ(r.d.status, VELMO_ST_DONE);
        EXPECT_EQ(r.written, Bytes{kNul});
        EXPECT_EQ(r.injected.blocks, owned(r.d));
        release(r.d);
        if (!r.injected.failed) {
            EXPECT_EQ(r.injected.allocations, 1u);
            break;
        }
        EXPECT_EQ(r.d.name, nullptr);
    }
}

struct ValueCase {
    const char* label;
    int32_t interactive;
    int32_t status_after_failure; // generation reports nothing but a refusal
};

class ValueAllocation : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueAllocation, FailedBufferIsNullAndNothingElseChanges) {
    const ValueCase& c = GetParam();
    for (std::size_t n = 1;; ++n) {
        velmodata d{};
        d.format = VELMO_FMT_VAL;
        d.datatype = VELMO_DT_VM;
        d.interactive = c.interactive;
        d.length = 1234;
        d.status = 42;
        const velmodata before = d;
        const double value = 42.0;
        const Injected run = with_failing_allocation(n, [&] { velmo_data_generate(&d, &value); });
        EXPECT_EQ(run.blocks, owned(d)) << "allocation " << n;
        if (!run.failed) {
            EXPECT_EQ(run.allocations, 1u);
            EXPECT_NE(d.data, nullptr);
            release(d);
            break;
        }
        EXPECT_EQ(d.data, nullptr);
        velmodata expected = before;
        expected.status = c.status_after_failure;
        EXPECT_EQ(fields(d), fields(expected));
        EXPECT_EQ(d.name, nullptr);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Records, ValueAllocation,
                         testing::Values(ValueCase{"interactive_value", 1, 42},
                                         ValueCase{"refused_value",     0, VELMO_ST_UNSUPPORTED}),
                         ByLabel{});
// clang-format on

} // namespace
