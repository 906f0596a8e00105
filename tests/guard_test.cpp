// SPDX-License-Identifier: MIT
// The guards of the building blocks: a null record, and blocks that come
// one byte short of the short 'P' block.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using velmo::test::PrintTo;

TEST(Guard, NullRecordIsIgnoredByEveryBuildingBlock) {
    const double value = 1.0;
    velmo_hdr_generate(nullptr);
    velmo_hdr_get_format(nullptr);
    velmo_hdr_translate(nullptr);
    velmo_data_generate(nullptr, &value);
    // The getter has no record in which to leave a status, so a null one shows only as the return
    // value -1.0.
    EXPECT_EQ(velmo_data_get_double_value(nullptr), -1.0);
}

struct NearCase {
    const char* label;
    Bytes start;
};

class NearShortProgram : public testing::TestWithParam<NearCase> {};

TEST_P(NearShortProgram, IsNotClassifiedAsOne) {
    velmodata d{};
    // Classification has to leave both fields alone when no tag matches, so they start at values
    // that a wrong match would overwrite.
    d.format = 77;
    d.datatype = 88;
    std::memset(d.rawheader, velmo::wire::kFill, sizeof d.rawheader);
    const Bytes& start = GetParam().start;
    // Each row breaks a single condition of the 'P' block: byte 0 is 50, byte 2 is zero, byte 3 is
    // zero.
    std::copy(start.begin(), start.end(), d.rawheader);
    velmo_hdr_get_format(&d);
    EXPECT_EQ(d.format, 77);
    EXPECT_EQ(d.datatype, 88);
    // The record started with hlength 0, so the call sets 49 even for a block it cannot name.
    EXPECT_EQ(d.hlength, 49);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Blocks, NearShortProgram,
    testing::Values(NearCase{"byte_0_not_p", hex("51 5a 00 00")},
                    NearCase{"byte_2_set",   hex("50 5a 01 00")},
                    NearCase{"byte_3_set",   hex("50 5a 00 01")}),
    ByLabel{});
// clang-format on

} // namespace
