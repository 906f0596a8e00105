// SPDX-License-Identifier: MIT
// Header blocks: generation, classification and translation, as tables of cases.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "velmo.h"

using namespace velmo::test;

namespace {

using velmo::test::PrintTo;

// Fill of n bytes. The expected blocks below use it for the positions a layout leaves unwritten,
// so the counts passed to it have to bring each expected block to 49 bytes in all.
Bytes ff(std::size_t n) { return repeat(0xFF, n); }

// Copies as many bytes as hlength says, so it is only useful after a call that has set hlength. On
// a zeroed record it gives an empty block, which then fails the comparison.
Bytes block_of(const velmodata& d) { return {d.rawheader, d.rawheader + d.hlength}; }

// The plain sum, not reduced; callers take it modulo 256. 49 bytes of 255 make 12495, far below
// what an unsigned holds.
unsigned sum_of(const uint8_t* b, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += b[i];
    return s;
}

// ---- Generation -------------------------------------------------------

struct GenerateCase {
    const char* label;
    int32_t format;
    int32_t datatype;
    const char* name;
    uint32_t length;
    // The last byte is the one that brings the sum to 0 modulo 256. For a block of 48 fill bytes,
    // 48 * 255 is 208 modulo 256, so the 49th byte is 256 - 208 = 48, or 0x30. Changing any
    // expected byte means working this one out again.
    Bytes block;    // the 49 bytes expected
    // The record starts zeroed, so 0 shows that the call reported nothing. An unsupported status
    // does not mean an empty block: the rows with one still expect 49 bytes with a valid sum, and
    // the value row with another datatype keeps its tag, its name and its "VariableR" text.
    int32_t status; // 0: untouched
};

class Generate : public testing::TestWithParam<GenerateCase> {};

// Runs the generator on a record that holds only the case's four inputs, then checks the whole
// block, the byte just past it, the sum and the status. For a text record the size field in bytes
// 8-9 is the length plus 2, high byte first: 100 gives 00 66, 254 carries into 01 00, and 65534
// wraps to 00 00 with no error status.
TEST_P(Generate, BuildsTheBlockByteForByte) {
    const GenerateCase& c = GetParam();
    velmodata d{};
    d.format = c.format;
    d.datatype = c.datatype;
    // The record's name is a plain char pointer, hence the cast. The names are string literals, so
    // the generator may read them but must not write through the pointer.
    d.name = const_cast<char*>(c.name);
    d.length = c.length;
    // A byte the generator fails to write keeps this 0x5A and shows up in the comparison, where a
    // zeroed buffer could hide it behind an expected 00.
    std::memset(d.rawheader, 0x5A, sizeof d.rawheader);
    velmo_hdr_generate(&d);
    EXPECT_EQ(d.hlength, 49);
    EXPECT_EQ(to_hex(block_of(d)), to_hex(c.block));
    // The generator also has to put fill after the 49 bytes it counts in hlength: this byte held
    // 0x5A before the call.
    EXPECT_EQ(d.rawheader[49], 0xFF);
    // Checked on the bytes themselves as well, so a wrong check byte copied into the table cannot
    // pass unnoticed.
    EXPECT_EQ(sum_of(d.rawheader, 49) % 256, 0u) << "the block sums to 0 mod 256";
    EXPECT_EQ(d.status, c.status);
}

// Bytes 0-7 of a text block: "TXT", a zero, "PG" and two zeros. The size field follows in bytes
// 8-9, the name in 10-17, fill up to 33, "NL" in 34-35, fill again, and the check byte in 48.
const Bytes kTextPrefix = hex("54 58 54 00 50 47 00 00");
// Bytes 0-3 of a value block. With datatype VM, the letters "VM" and 00 01 00 01 follow in bytes
// 4-9, so a length of 14 does not appear there as a size plus 2. With another datatype those six
// bytes stay fill.
const Bytes kValuePrefix = hex("56 41 4c 00");
// Ten bytes with the newline, which land in bytes 18-27 of a value block, right after the eight
// name bytes.
const Bytes kVariableR = text("VariableR\n");

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, Generate,
    testing::Values(GenerateCase{"text_abc_100",            VELMO_FMT_TXT, 0,           "ABC",         100,   concat({hex("54585400504700000066414243"), ff(21), hex("4e4c"), ff(12), hex("c4")}),                  0},
                    GenerateCase{"text_254_size_field",     VELMO_FMT_TXT, 0,           "",            254,   concat({kTextPrefix, hex("0100"), ff(24), hex("4e4c"), ff(12), hex("f2")}),                           0},
                    GenerateCase{"text_name_of_8",          VELMO_FMT_TXT, 0,           "ABCDEFGH",    0,     concat({kTextPrefix, hex("0002"), text("ABCDEFGH"), ff(16), hex("4e4c"), ff(12), hex("c5")}),         0},
                    GenerateCase{"text_name_over_8_is_cut", VELMO_FMT_TXT, 0,           "ABCDEFGHIJK", 0,     concat({kTextPrefix, hex("0002"), text("ABCDEFGH"), ff(16), hex("4e4c"), ff(12), hex("c5")}),         0},
                    GenerateCase{"text_null_name_is_empty", VELMO_FMT_TXT, 0,           nullptr,       0,     concat({kTextPrefix, hex("0002"), ff(24), hex("4e4c"), ff(12), hex("f1")}),                           0},
                    GenerateCase{"text_size_field_wraps",   VELMO_FMT_TXT, 0,           "",            65534, concat({kTextPrefix, hex("0000"), ff(24), hex("4e4c"), ff(12), hex("f3")}),                           0},
                    GenerateCase{"value_vm_a",              VELMO_FMT_VAL, VELMO_DT_VM, "A",           14,    concat({kValuePrefix, text("VM"), hex("00010001"), text("A"), ff(7), kVariableR, ff(20), hex("d0")}), 0},
                    GenerateCase{"value_other_datatype",    VELMO_FMT_VAL, VELMO_DT_LT, "A",           14,    concat({kValuePrefix, ff(6), text("A"), ff(7), kVariableR, ff(20), hex("7b")}),                       VELMO_ST_UNSUPPORTED},
                    GenerateCase{"end",                     VELMO_FMT_END, 0,           "IGNORED",     5,     concat({text("END"), ff(45), hex("56")}),                                                             0},
                    GenerateCase{"dd_has_no_layout",        VELMO_FMT_DD,  0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"dc_has_no_layout",        VELMO_FMT_DC,  0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"fnc_has_no_layout",       VELMO_FMT_FNC, 0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"img_has_no_layout",       VELMO_FMT_IMG, 0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"req_has_no_layout",       VELMO_FMT_REQ, 0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"en_has_no_layout",        VELMO_FMT_EN,  0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"zero_format",             0,             0,           "X",           3,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED},
                    GenerateCase{"memory_without_payload",  VELMO_FMT_MEM, 0,           "X",           0,     concat({ff(48), hex("30")}),                                                                          VELMO_ST_UNSUPPORTED}),
    ByLabel{});
// clang-format on

TEST(GenerateMemory, CopiesThePayloadsBlockAndStampsBytes33To38) {
    // The shortest payload that works: the block is taken from offset 2048 and is 48 bytes long,
    // so it ends exactly at 2096.
    const Bytes payload = pattern(2096);
    velmodata d{};
    d.format = VELMO_FMT_MEM;
    d.length = static_cast<uint32_t>(payload.size());
    d.data = const_cast<uint8_t*>(payload.data());
    velmo_hdr_generate(&d);
    // The expected block is the payload's own bytes with six of them overwritten, so the order
    // matters here: copy first, stamp afterwards.
    Bytes expected(payload.begin() + 2048, payload.begin() + 2096);
    const Bytes stamp = hex("00 10 00 00 00 00");
    std::copy(stamp.begin(), stamp.end(), expected.begin() + 33);
    // Only 48 bytes are compared, because the 49th is not copied from the payload but computed;
    // the sum below covers it.
    EXPECT_EQ(to_hex(Bytes(d.rawheader, d.rawheader + 48)), to_hex(expected));
    EXPECT_EQ(sum_of(d.rawheader, 49) % 256, 0u);
    EXPECT_EQ(d.status, 0);
}

TEST(GenerateMemory, ShortPayloadIsNotRead) {
    // One byte short: under AddressSanitizer a read past it would fail the test.
    uint8_t* payload = static_cast<uint8_t*>(std::malloc(2095));
    // A value other than the fill, so a block copied even in part from this payload would differ
    // from the expected one.
    std::memset(payload, 0x11, 2095);
    velmodata d{};
    d.format = VELMO_FMT_MEM;
    d.length = 2095;
    d.data = payload;
    velmo_hdr_generate(&d);
    // The payload is refused as a whole, not copied up to where it ends: the block is the same
    // fill and 0x30 as for a format that has no layout.
    EXPECT_EQ(to_hex(block_of(d)), to_hex(concat({ff(48), hex("30")})));
    EXPECT_EQ(d.status, VELMO_ST_UNSUPPORTED);
    std::free(payload);
}

// ---- Classification ---------------------------------------------------

struct ClassifyCase {
    const char* label;
    Bytes start; // the block's first bytes; the rest is 0xFF
    int32_t format, datatype, hlength;
};

class Classify : public testing::TestWithParam<ClassifyCase> {};

constexpr int32_t kBefore = 77; // what format and datatype held before

// Format and datatype are matched separately and keep their old value when nothing matches, while
// hlength is set either way, to 39 or 49. A short 'P' block needs a 'P' in byte 0 and a zero in
// byte 3; byte 1 is free, and the match wins over a datatype tag, as the row with "MT" in bytes
// 4-5 shows. "END" stays long although "EN" followed by another letter is short.
TEST_P(Classify, SetsFormatDatatypeAndLength) {
    const ClassifyCase& c = GetParam();
    velmodata d{};
    d.format = kBefore;
    d.datatype = kBefore;
    // Neither 39 nor 49, so a call that left hlength alone would fail in each row.
    d.hlength = 5;
    // Fill after the case's bytes keeps the positions it does not mention from matching a tag:
    // "MEM" alone has ff ff in bytes 4-5, so its datatype stays as it was.
    std::memset(d.rawheader, 0xFF, sizeof d.rawheader);
    std::memcpy(d.rawheader, c.start.data(), c.start.size());
    velmo_hdr_get_format(&d);
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.datatype, c.datatype);
    EXPECT_EQ(d.hlength, c.hlength);
}

// Puts the format tag in bytes 0-2, a zero in byte 3 and the datatype tag in bytes 4-5: "TXT" and
// "PG" give 54 58 54 00 50 47. The rows with "XXX" match no format, so they show the datatype
// being recognised by itself. Both tags must have their full length or the second one shifts.
Bytes tagged(const char* format_tag, const char* datatype_tag) {
    Bytes b = text(format_tag);
    b.push_back(0x00);
    const Bytes dt = text(datatype_tag);
    b.insert(b.end(), dt.begin(), dt.end());
    return b;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Tags, Classify,
    testing::Values(ClassifyCase{"mem",                       text("MEM"),              VELMO_FMT_MEM, kBefore,            49},
                    ClassifyCase{"dd",                        text("DD@"),              VELMO_FMT_DD,  kBefore,            39},
                    ClassifyCase{"dc",                        text("DC@"),              VELMO_FMT_DC,  kBefore,            39},
                    ClassifyCase{"fnc",                       text("FNC"),              VELMO_FMT_FNC, kBefore,            49},
                    ClassifyCase{"img",                       text("IMG"),              VELMO_FMT_IMG, kBefore,            49},
                    ClassifyCase{"txt",                       tagged("TXT", "PG"),      VELMO_FMT_TXT, VELMO_DT_PG,        49},
                    ClassifyCase{"req",                       tagged("REQ", "VM"),      VELMO_FMT_REQ, VELMO_DT_VM,        49},
                    ClassifyCase{"val",                       tagged("VAL", "MT"),      VELMO_FMT_VAL, VELMO_DT_MT,        49},
                    ClassifyCase{"end_is_long",               text("END"),              VELMO_FMT_END, kBefore,            49},
                    ClassifyCase{"en_is_short",               text("ENX"),              VELMO_FMT_EN,  kBefore,            39},
                    ClassifyCase{"bu",                        tagged("XXX", "BU"),      kBefore,       VELMO_DT_BU,        49},
                    ClassifyCase{"ft",                        tagged("XXX", "FT"),      kBefore,       VELMO_DT_FT,        49},
                    ClassifyCase{"gf",                        tagged("XXX", "GF"),      kBefore,       VELMO_DT_GF,        49},
                    ClassifyCase{"gm",                        tagged("XXX", "GM"),      kBefore,       VELMO_DT_GM,        49},
                    ClassifyCase{"lt",                        tagged("XXX", "LT"),      kBefore,       VELMO_DT_LT,        49},
                    ClassifyCase{"pc",                        tagged("XXX", "PC"),      kBefore,       VELMO_DT_PC,        49},
                    ClassifyCase{"rf",                        tagged("XXX", "RF"),      kBefore,       VELMO_DT_RF,        49},
                    ClassifyCase{"rr",                        tagged("XXX", "RR"),      kBefore,       VELMO_DT_RR,        49},
                    ClassifyCase{"se",                        tagged("XXX", "SE"),      kBefore,       VELMO_DT_SE,        49},
                    ClassifyCase{"tr",                        tagged("XXX", "TR"),      kBefore,       VELMO_DT_TR,        49},
                    ClassifyCase{"wd",                        tagged("XXX", "WD"),      kBefore,       VELMO_DT_WD,        49},
                    ClassifyCase{"backup_overrides_mem_tags", text("BUTYPEA02"),        VELMO_FMT_MEM, VELMO_DT_BUTYPEA02, 39},
                    ClassifyCase{"backup_needs_all_nine",     text("BUTYPEA03"),        kBefore,       kBefore,            49},
                    ClassifyCase{"p_block",                   hex("50 5a 00 00"),       VELMO_FMT_TXT, VELMO_DT_P,         39},
                    ClassifyCase{"p_block_any_byte1",         hex("50 00 00 00 4d 54"), VELMO_FMT_TXT, VELMO_DT_P,         39},
                    ClassifyCase{"p_needs_byte3_zero",        hex("50 5a 00 01"),       kBefore,       kBefore,            49},
                    ClassifyCase{"nothing_matches",           text("xyzw"),             kBefore,       kBefore,            49},
                    ClassifyCase{"lower_case_does_not_match", tagged("txt", "pg"),      kBefore,       kBefore,            49}),
    ByLabel{});
// clang-format on

// ---- Translation ------------------------------------------------------

struct TranslateCase {
    const char* label;
    int32_t format, datatype;
    Bytes start; // bytes 0.. of the block; name bytes 10-17 stay 0xFF
    // For most formats this is the size field minus 2, in unsigned 32-bit arithmetic: a size of 1
    // gives 0xFFFFFFFF, not 0 or an error. Other rows ignore the field, for example 32768 for a
    // backup, whatever the 300 in it says.
    uint32_t length;
    int32_t unstackable; // 0: unchanged
};

class Translate : public testing::TestWithParam<TranslateCase> {};

// Format and datatype are set by hand, so translation is tested apart from classification. In a
// 'P' block, 'Z' in byte 1 means 242; otherwise the length is byte 4 minus 2, so 09 gives 7 and 01
// wraps. A value of datatype MT goes by bytes 7 and 9: 03 and 04 give 14, two zeros give 0, where
// bytes 8-9 read as a size, ff 04, would have given 65282.
TEST_P(Translate, GivesLengthAndUnstackable) {
    const TranslateCase& c = GetParam();
    velmodata d{};
    d.format = c.format;
    d.datatype = c.datatype;
    std::memset(d.rawheader, 0xFF, sizeof d.rawheader);
    std::memcpy(d.rawheader, c.start.data(), c.start.size());
    velmo_hdr_translate(&d);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.unstackable, c.unstackable);
    // The name is allocated even when it is empty, as it is in most of these rows, whose name
    // bytes are fill.
    ASSERT_NE(d.name, nullptr);
    // The name belongs to the caller after translation and is released with free, once for each
    // translated record.
    std::free(d.name);
}

// Size field (bytes 8-9) 01 2c: 300, so S - 2 is 298.
const Bytes kSize300 = hex("ff ff ff ff ff ff ff ff 01 2c");

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, Translate,
    testing::Values(TranslateCase{"mem_backup",          VELMO_FMT_MEM, VELMO_DT_BUTYPEA02, kSize300,                             32768,       1},
                    TranslateCase{"mem_other",           VELMO_FMT_MEM, VELMO_DT_BU,        kSize300,                             298,         1},
                    TranslateCase{"dd",                  VELMO_FMT_DD,  0,                  kSize300,                             10000,       1},
                    TranslateCase{"dc",                  VELMO_FMT_DC,  VELMO_DT_PG,        kSize300,                             3075,        1},
                    TranslateCase{"p_block_z",           VELMO_FMT_TXT, VELMO_DT_P,         hex("50 5a 00 00 09"),                242,         0},
                    TranslateCase{"p_block_byte4",       VELMO_FMT_TXT, VELMO_DT_P,         hex("50 41 00 00 09"),                7,           0},
                    TranslateCase{"p_block_byte4_wraps", VELMO_FMT_TXT, VELMO_DT_P,         hex("50 41 00 00 01"),                0xFFFFFFFFu, 0},
                    TranslateCase{"req",                 VELMO_FMT_REQ, 0,                  kSize300,                             0,           1},
                    TranslateCase{"end",                 VELMO_FMT_END, 0,                  kSize300,                             0,           1},
                    TranslateCase{"val_vm_ignores_size", VELMO_FMT_VAL, VELMO_DT_VM,        kSize300,                             14,          0},
                    TranslateCase{"val_mt",              VELMO_FMT_VAL, VELMO_DT_MT,        hex("ff ff ff ff ff ff ff 03 ff 04"), 14,          0},
                    TranslateCase{"val_mt_empty",        VELMO_FMT_VAL, VELMO_DT_MT,        hex("ff ff ff ff ff ff ff 00 ff 00"), 0,           0},
                    TranslateCase{"val_other",           VELMO_FMT_VAL, VELMO_DT_LT,        kSize300,                             298,         0},
                    TranslateCase{"fnc",                 VELMO_FMT_FNC, 0,                  kSize300,                             298,         0},
                    TranslateCase{"img",                 VELMO_FMT_IMG, 0,                  kSize300,                             298,         0},
                    TranslateCase{"txt",                 VELMO_FMT_TXT, VELMO_DT_PG,        kSize300,                             298,         0},
                    TranslateCase{"en",                  VELMO_FMT_EN,  0,                  kSize300,                             298,         0},
                    TranslateCase{"unknown_format",      0,             0,                  kSize300,                             298,         0},
                    TranslateCase{"size_2_is_empty",     VELMO_FMT_TXT, VELMO_DT_PG,        hex("ff ff ff ff ff ff ff ff 00 02"), 0,           0},
                    TranslateCase{"size_below_2_wraps",  VELMO_FMT_TXT, VELMO_DT_PG,        hex("ff ff ff ff ff ff ff ff 00 01"), 0xFFFFFFFFu, 0}),
    ByLabel{});
// clang-format on

struct NameCase {
    const char* label;
    int32_t datatype;
    Bytes start;
    // May be shorter than eight bytes; the rest of the field then stays fill, which the name
    // leaves out.
    Bytes name_bytes; // bytes 10-17
    std::string name;
};

class TranslateName : public testing::TestWithParam<NameCase> {};

// Fill and zero bytes are passed over wherever they stand and do not end the name: 41 42 ff 43 44
// gives "ABCD". For a 'P' block, byte 0 and then byte 1 are appended, so eight name bytes can
// become ten characters plus the terminator. When byte 1 is zero the string ends after the 'P', as
// in "ABP".
TEST_P(TranslateName, SkipsFillAndNulBytes) {
    const NameCase& c = GetParam();
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.datatype = c.datatype;
    std::memset(d.rawheader, 0xFF, sizeof d.rawheader);
    // Several cases have an empty start, for which this copies nothing and leaves bytes 0-9 as
    // fill.
    std::copy(c.start.begin(), c.start.end(), d.rawheader);
    std::copy(c.name_bytes.begin(), c.name_bytes.end(), d.rawheader + 10);
    velmo_hdr_translate(&d);
    ASSERT_NE(d.name, nullptr);
    EXPECT_EQ(std::string(d.name), c.name);
    std::free(d.name);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, TranslateName,
    testing::Values(NameCase{"gaps",                    VELMO_DT_PG, {},                 hex("41 42 ff 43 44 ff ff ff"), "ABCD"},
                    NameCase{"nul_bytes_skipped",       VELMO_DT_PG, {},                 hex("00 41 00 42 ff ff ff ff"), "AB"},
                    NameCase{"empty",                   VELMO_DT_PG, {},                 ff(8),                          ""},
                    NameCase{"all_eight",               VELMO_DT_PG, {},                 text("PROGRAM1"),               "PROGRAM1"},
                    NameCase{"p_block_appends_p_and_z", VELMO_DT_P,  hex("50 5a 00 00"), text("ABCDEFGH"),               "ABCDEFGHPZ"},
                    NameCase{"p_block_stops_at_nul",    VELMO_DT_P,  hex("50 00 00 00"), text("AB"),                     "ABP"}),
    ByLabel{});
// clang-format on

TEST(TranslateName, OldNameIsReplacedNotReleased) {
    // Room for three letters and the terminator.
    char* old = static_cast<char*>(std::malloc(4));
    std::strcpy(old, "OLD");
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.name = old;
    std::memset(d.rawheader, 0xFF, sizeof d.rawheader);
    velmo_hdr_translate(&d);
    // The old block is still allocated at this point, so a new allocation cannot have the same
    // address and the comparison is meaningful.
    EXPECT_NE(d.name, old);
    // Reading the old text is valid only because translation does not free it. Code that
    // translates into a record that already owns a name must therefore keep the old pointer and
    // free it itself, or the block leaks.
    EXPECT_STREQ(old, "OLD") << "the caller's block is left alone";
    std::free(old);
    std::free(d.name);
}

// Received short blocks as a whole: classify, then translate.
TEST(ClassifyThenTranslate, ReceivedBlocksOfEachShortKind) {
    struct Case {
        Bytes start;
        int32_t format, datatype, hlength;
        uint32_t length;
        const char* name;
    } cases[] = {
        {text("DC@"), VELMO_FMT_DC, 0, 39, 3075, ""},
        {text("BUTYPEA02"), VELMO_FMT_MEM, VELMO_DT_BUTYPEA02, 39, 32768, ""},
        {hex("50 5a 00 00"), VELMO_FMT_TXT, VELMO_DT_P, 39, 242, "PZ"},
    };
    for (const Case& c : cases) {
        // A fresh zeroed record for each case, so a datatype that classification leaves alone
        // reads as 0, as in the "DC@" row, and no name is carried over from the case before.
        velmodata d{};
        std::memset(d.rawheader, 0xFF, sizeof d.rawheader);
        std::memcpy(d.rawheader, c.start.data(), c.start.size());
        // Classification has to come first, since translation chooses its rule by the format and
        // datatype it sets. Without it, format 0 would take the 'P' block's length from its fill
        // size field, ff ff, and give 65533 instead of 242.
        velmo_hdr_get_format(&d);
        velmo_hdr_translate(&d);
        EXPECT_EQ(d.format, c.format);
        EXPECT_EQ(d.datatype, c.datatype);
        EXPECT_EQ(d.hlength, c.hlength);
        EXPECT_EQ(d.length, c.length);
        // The name bytes are fill in all three cases, so "PZ" consists only of the two leading
        // bytes that a 'P' block appends.
        EXPECT_STREQ(d.name, c.name);
        std::free(d.name);
    }
}

// Ties the three calls together: 1234 is written as 1236, 04 d4 in bytes 8-9, and translation
// takes the 2 off again. The name comes back without the three fill bytes that pad it.
TEST(Generate, BlockRoundTripsThroughClassificationAndTranslation) {
    velmodata sent{};
    sent.format = VELMO_FMT_TXT;
    sent.name = const_cast<char*>("NOTES");
    sent.length = 1234;
    velmo_hdr_generate(&sent);

    velmodata got{};
    // Only the block is handed over, as on a line. The format, datatype, length and name in the
    // second record must all be recovered from these bytes.
    std::memcpy(got.rawheader, sent.rawheader, sizeof got.rawheader);
    velmo_hdr_get_format(&got);
    velmo_hdr_translate(&got);
    EXPECT_EQ(got.format, VELMO_FMT_TXT);
    // The sent record never had a datatype set; PG comes from the tag that the text layout writes
    // into the block.
    EXPECT_EQ(got.datatype, VELMO_DT_PG);
    EXPECT_EQ(got.hlength, 49);
    EXPECT_EQ(got.length, 1234u);
    EXPECT_STREQ(got.name, "NOTES");
    // Only the translated name is on the heap. The sent record's name is a string literal and must
    // not be freed.
    std::free(got.name);
}

} // namespace
