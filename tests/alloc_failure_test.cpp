// Allocation failure: every allocation that an operation makes is made to
// fail in turn, and the operation must end as its contract says, with the
// failed block's field null, nothing else changed, and no block held but
// those the record owns.
//
// The library allocates with the platform's malloc and calloc. This binary
// replaces them (or, in a sanitizer build where the sanitizer owns them,
// wraps the library's calls to them at link time) and fails the Nth call
// made on the thread that is armed.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/hex.hpp"
#include "support/pty.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace {

// Plain thread-local state: the allocator may be entered before any
// constructor has run.
constexpr std::size_t kMaxBlocks = 16;
thread_local bool t_armed = false;
thread_local std::size_t t_calls = 0;
thread_local std::size_t t_fail_at = 0; // 1-based; 0 fails none
thread_local bool t_failed = false;
thread_local void* t_blocks[kMaxBlocks];
thread_local std::size_t t_block_count = 0;

// Whether this call is the one to fail; notes the blocks handed out.
bool fails_now() {
    if (!t_armed) return false;
    ++t_calls;
    if (t_calls != t_fail_at) return false;
    t_failed = true;
    return true;
}

void* handed_out(void* block) {
    if (t_armed && block != nullptr && t_block_count < kMaxBlocks) {
        t_blocks[t_block_count++] = block;
    }
    return block;
}

} // namespace

#ifdef VELMO_WRAP_ALLOCATOR
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_calloc(std::size_t count, std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
    return fails_now() ? nullptr : handed_out(__real_malloc(size));
}
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
    return fails_now() ? nullptr : handed_out(__real_calloc(count, size));
}
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* malloc(std::size_t size) noexcept {
    return fails_now() ? nullptr : handed_out(__libc_malloc(size));
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    return fails_now() ? nullptr : handed_out(__libc_calloc(count, size));
}
#endif

namespace {

using namespace velmo::test;
using namespace velmo::wire;
using velmo::test::PrintTo;

// What one run with the Nth allocation failing saw.
struct Injected {
    std::size_t allocations = 0; // calls made, the failed one included
    bool failed = false;         // whether the Nth call came at all
    std::vector<void*> blocks;   // blocks handed out
};

// Runs `op` with the Nth allocation on this thread failing.
Injected with_failing_allocation(std::size_t n, const std::function<void()>& op) {
    t_calls = 0;
    t_fail_at = n;
    t_failed = false;
    t_block_count = 0;
    t_armed = true;
    op();
    t_armed = false;
    return {t_calls, t_failed, std::vector<void*>(t_blocks, t_blocks + t_block_count)};
}

// The blocks the record holds, in the order the library allocates them.
std::vector<void*> owned(const velmodata& d) {
    std::vector<void*> out;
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
    Bytes block_start;
    uint32_t length;
    int32_t unstackable;
};

class TranslateAllocation : public testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateAllocation, FailedNameIsNullWithStatus10AndTheLengthSet) {
    const TranslateCase& c = GetParam();
    for (std::size_t n = 1;; ++n) {
        velmodata d{};
        std::memset(d.rawheader, kFill, sizeof d.rawheader);
        std::copy(c.block_start.begin(), c.block_start.end(), d.rawheader);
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

INSTANTIATE_TEST_SUITE_P(
    Blocks, TranslateAllocation,
    testing::Values(TranslateCase{"text", hex("54 58 54 00 50 47 00 00 00 0c 41"), 10, 0},
                    TranslateCase{"colour_screen", text("DC@"), 3075, 1},
                    TranslateCase{"short_program_z", hex("50 5a 00 00"), 242, 0},
                    TranslateCase{"request", text("REQ"), 0, 1}),
    ByLabel{});

// A receive with the Nth allocation failing: the peer sends a text record
// whose block names a payload of `length` bytes.
struct ReceiveRun {
    int32_t result;
    velmodata d;
    Bytes written;
    Injected injected;
};

ReceiveRun receive_with_failing_allocation(std::size_t n, uint32_t length) {
    Bytes block(49, kFill);
    const Bytes start = hex("54 58 54 00 50 47 00 00");
    std::copy(start.begin(), start.end(), block.begin());
    block[8] = static_cast<uint8_t>((length + 2) >> 8);
    block[9] = static_cast<uint8_t>(length + 2);
    block[10] = 'R';
    Line line;
    line.pty.write_master(concat({{kStartMark}, block, {kStartMark}, repeat(0x33, length), {0}}));
    ReceiveRun run{};
    run.result = run_bounded(line.pty, [&] {
        int32_t result = 0;
        run.injected = with_failing_allocation(
            n, [&] { result = velmo_receive(line.fd, &run.d, velmo_empty_status_callback); });
        return result;
    });
    run.written = line.pty.drain_master();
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

INSTANTIATE_TEST_SUITE_P(Records, ValueAllocation,
                         testing::Values(ValueCase{"interactive_value", 1, 42},
                                         ValueCase{"refused_value", 0, VELMO_ST_UNSUPPORTED}),
                         ByLabel{});

} // namespace
