// SPDX-License-Identifier: MIT
// The single-value payload of an interactive value record.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "velmo.h"

using namespace velmo::test;

namespace {

using velmo::test::PrintTo;

// Checks how a double is packed into a value record's payload and read back out. The record made
// here has the format, datatype and interactive mode that both velmo_data_generate() and
// velmo_data_get_double_value() accept, and the tests then change the value, the kind, the mode or
// the payload. Since it is value-initialised, its data starts null and its length 0. A block that
// velmo_data_generate() puts in d.data belongs to the test, which releases it with std::free().
velmodata value_record() {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.interactive = 1;
    return d;
}

// Byte 4 counts whole tens; the high half of byte 5 is the units digit and its low half the
// sixteenths. For 42.7 there are 4 tens and 2.7 left; 2.7 * 16 = 43.2 is cut to 43, which is 0x2B.
// Reading gives 4 * 10 + 2 = 42.
struct PackCase {
    const char* label;
    double value;
    uint8_t tens;  // byte 4
    uint8_t units; // byte 5
    // Differs from `value` where packing loses something. Two bytes of 0xFF read as 255 * 10 + 15
    // = 2565, so a saturated record reads back above the largest exact value, 2559.
    double read_back;
};

class Pack : public testing::TestWithParam<PackCase> {};

TEST_P(Pack, FillsBytesFourAndFiveAndReadsBack) {
    const PackCase& c = GetParam();
    velmodata d = value_record();
    velmo_data_generate(&d, &c.value);
    // ASSERT leaves the test on failure, so the byte checks below never index a null or shorter
    // block.
    ASSERT_NE(d.data, nullptr);
    ASSERT_EQ(d.length, 14u);
    EXPECT_EQ(d.data[4], c.tens);
    EXPECT_EQ(d.data[5], c.units);
    // Index 14 is one past the reported length, so the block must be at least 15 bytes although
    // d.length says 14.
    EXPECT_EQ(d.data[14], 0x00) << "one zero byte follows the payload";
    EXPECT_EQ(velmo_data_get_double_value(&d), c.read_back);
    EXPECT_EQ(d.status, 0);
    std::free(d.data);
}

// A fraction is dropped from the read-back but survives in the low bits;
// negative values and NaN truncate to zero; 2560 wraps byte 4 to 0 and byte 5
// keeps only the low 8 bits of 40960; above 2^32 both truncations saturate
// before the modulo.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, Pack,
    testing::Values(PackCase{"forty_two",        42.0,                                     0x04, 0x20, 42.0},
                    PackCase{"five",             5.0,                                      0x00, 0x50, 5.0},
                    PackCase{"one_two_three",    123.0,                                    0x0C, 0x30, 123.0},
                    PackCase{"zero",             0.0,                                      0x00, 0x00, 0.0},
                    PackCase{"largest_exact",    2559.0,                                   0xFF, 0x90, 2559.0},
                    PackCase{"fraction_dropped", 42.7,                                     0x04, 0x2B, 42.0},
                    PackCase{"negative",         -5.0,                                     0x00, 0x00, 0.0},
                    PackCase{"nan",              std::numeric_limits<double>::quiet_NaN(), 0x00, 0x00, 0.0},
                    PackCase{"wraps_at_2560",    2560.0,                                   0x00, 0x00, 0.0},
                    PackCase{"saturates",        1e12,                                     0xFF, 0xFF, 2565.0}),
    ByLabel{});
// clang-format on

TEST(Pack, WholePayloadFor42) {
    velmodata d = value_record();
    const double v = 42.0;
    velmo_data_generate(&d, &v);
    ASSERT_NE(d.data, nullptr);
    // Fixes the bytes around the number as well: 04 20 at offsets 4 and 5 carry 42, and the others
    // must match too, which the parameterised cases do not check.
    EXPECT_EQ(to_hex(d.data, 14), to_hex(hex("00 01 00 01 04 20 00 00 00 00 00 00 01 01")));
    std::free(d.data);
}

TEST(Pack, RoundTripsEveryWholeValueUpTo2559) {
    // The range ends where byte 4 is full: 2559 is 255 tens and 9 units, while 2560 would need 256
    // tens.
    for (int v = 0; v <= 2559; ++v) {
        velmodata d = value_record();
        const double value = v;
        velmo_data_generate(&d, &value);
        ASSERT_NE(d.data, nullptr);
        // Stops at the first mismatch and prints the value, instead of reporting up to 2560
        // failures.
        ASSERT_EQ(velmo_data_get_double_value(&d), value) << v;
        std::free(d.data);
    }
}

TEST(Pack, OldPayloadIsReplacedNotReleased) {
    uint8_t kept[3] = {1, 2, 3};
    velmodata d = value_record();
    // A stack array makes the rule visible: freeing the old pointer would be an invalid free. A
    // caller whose record already owns a heap payload must therefore release it before generating
    // again.
    d.data = kept;
    const double v = 7.0;
    velmo_data_generate(&d, &v);
    EXPECT_NE(d.data, kept);
    std::free(d.data);
}

struct RefusalCase {
    const char* label;
    int32_t format, datatype, interactive;
    bool read_refused; // reading checks only datatype and mode
};

class Refuse : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refuse, WrongKindOrModeIsRefused) {
    const RefusalCase& c = GetParam();
    velmodata d{};
    d.format = c.format;
    d.datatype = c.datatype;
    d.interactive = c.interactive;
    // A marker no successful call would leave, since that sets 14. After a refusal the length
    // therefore says nothing about the size of the block in data.
    d.length = 99;
    const double v = 42.0;
    velmo_data_generate(&d, &v);
    EXPECT_EQ(d.status, VELMO_ST_UNSUPPORTED);
    EXPECT_EQ(d.length, 99u) << "length is not changed";
    // A refusal for kind or mode still allocates, so the caller has to free data even when the
    // status reports an error.
    ASSERT_NE(d.data, nullptr);
    EXPECT_EQ(d.data[0], 0x00) << "the one-byte block is zeroed";
    std::free(d.data);

    // Bytes 4 and 5 hold 42, and the bytes not listed are zero. The payload is readable in itself,
    // so a result of -1 can come only from the record's fields.
    uint8_t payload[14] = {0, 1, 0, 1, 4, 0x20};
    velmodata got{};
    got.format = c.format;
    got.datatype = c.datatype;
    got.interactive = c.interactive;
    got.length = 14;
    got.data = payload;
    // The comparison covers the struct, including status and the data pointer, but not the payload
    // bytes it points to. A refused read is thus reported by -1.0 alone and leaves status as it
    // was.
    const velmodata before = got;
    EXPECT_EQ(velmo_data_get_double_value(&got), c.read_refused ? -1.0 : 42.0);
    EXPECT_EQ(std::memcmp(&before, &got, sizeof got), 0) << "the record is not changed";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, Refuse,
    testing::Values(RefusalCase{"not_interactive", VELMO_FMT_VAL, VELMO_DT_VM, 0, true},
                    RefusalCase{"interactive_2",   VELMO_FMT_VAL, VELMO_DT_VM, 2, true},
                    RefusalCase{"other_datatype",  VELMO_FMT_VAL, VELMO_DT_LT, 1, true},
                    RefusalCase{"other_format",    VELMO_FMT_TXT, VELMO_DT_VM, 1, false}),
    ByLabel{});
// clang-format on

TEST(Read, MissingOrShortPayloadReadsAsMinusOne) {
    velmodata d = value_record();
    // The length claims a full payload while data is still null, so a check of the length alone
    // would not be enough.
    d.length = 14;
    EXPECT_EQ(velmo_data_get_double_value(&d), -1.0);
    // Five bytes on the heap: a read of byte 5 would be caught by the sanitizer.
    uint8_t* five = static_cast<uint8_t*>(std::calloc(5, 1));
    d.data = five;
    d.length = 5;
    EXPECT_EQ(velmo_data_get_double_value(&d), -1.0);
    std::free(five);
}

TEST(Read, SixBytesAreTheShortestPayloadThatReads) {
    velmodata d = value_record();
    const uint8_t six[] = {0x00, 0x01, 0x00, 0x01, 0x04, 0x20};
    // On the heap, exactly as long as given: a read past it is caught by the sanitizer.
    for (const std::size_t length : {std::size_t{5}, std::size_t{6}}) {
        // Adds the length to a failure message, which otherwise would not tell the two passes
        // apart.
        SCOPED_TRACE(length);
        uint8_t* payload = static_cast<uint8_t*>(std::malloc(length));
        std::memcpy(payload, six, length);
        d.data = payload;
        d.length = static_cast<uint32_t>(length);
        EXPECT_EQ(velmo_data_get_double_value(&d), length == 6 ? 42.0 : -1.0);
        std::free(payload);
    }
}

// Unlike a wrong kind or mode, a null value allocates nothing: data stays null and length 0, so
// there is nothing to free.
TEST(Pack, NullValueIsRefused) {
    velmodata d = value_record();
    velmo_data_generate(&d, nullptr);
    EXPECT_EQ(d.status, VELMO_ST_UNSUPPORTED);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.length, 0u);
}

} // namespace
