// SPDX-License-Identifier: MIT
// Header blocks from arbitrary bytes: classification and translation of a
// block into a record whose other fields start arbitrary, then generation
// of a block from arbitrary record fields.
//
// Input: the record's fields (format, length, interactive, datatype, crc,
// transmitted, status, unstackable, hlength), the 50 bytes of rawheader, then
// a name for generation and the payload generation may read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::fuzz;

namespace {

velmodata arbitrary_record(Reader& in) {
    velmodata d{};
    d.format = static_cast<int32_t>(in.u32());
    d.length = in.u32();
    d.interactive = static_cast<int32_t>(in.u32());
    d.datatype = static_cast<int32_t>(in.u32());
    d.crc = in.byte();
    d.transmitted = static_cast<int32_t>(in.u32());
    d.status = static_cast<int32_t>(in.u32());
    d.unstackable = static_cast<int32_t>(in.u32());
    d.hlength = static_cast<int32_t>(in.u32());
    const auto block = in.bytes(sizeof d.rawheader);
    std::memcpy(d.rawheader, block.data(), block.size());
    return d;
}

// The fields neither classification nor translation may touch.
void expect_untouched(const velmodata& was, const velmodata& now, const char* what) {
    expect(now.interactive == was.interactive && now.crc == was.crc &&
               now.transmitted == was.transmitted && now.data == was.data &&
               now.password == was.password && now.next == was.next && now.future == was.future &&
               std::memcmp(now.rawheader, was.rawheader, sizeof was.rawheader) == 0,
           what);
}

void classify_and_translate(velmodata d) {
    const velmodata given = d;
    velmo_hdr_get_format(&d);
    expect(d.hlength == 39 || d.hlength == 49, "classification sets hlength 39 or 49");
    expect(d.length == given.length && d.status == given.status && d.name == given.name &&
               d.unstackable == given.unstackable,
           "classification changes only format, datatype and hlength");
    expect_untouched(given, d, "classification changes only format, datatype and hlength");

    const velmodata classified = d;
    velmo_hdr_translate(&d);
    expect(d.format == classified.format && d.datatype == classified.datatype &&
               d.hlength == classified.hlength,
           "translation keeps the classification");
    expect(d.unstackable == classified.unstackable || d.unstackable == 1,
           "translation only ever sets unstackable to 1");
    expect_untouched(classified, d, "translation changes only length, unstackable and name");
    if (d.name == nullptr) {
        expect(d.status == VELMO_ST_NO_MEMORY, "a missing name comes with VELMO_ST_NO_MEMORY");
        return;
    }
    expect(d.status == classified.status, "a translated name leaves status alone");
    const std::size_t n = std::strlen(d.name);
    expect(n <= velmo::wire::kNameChars + 2, "a name has at most ten characters");
    // The name bytes skip fill bytes; a 'P' block's bytes 0 and 1 follow as they are.
    const std::size_t from_name_bytes = d.datatype == VELMO_DT_P ? (n < 2 ? 0 : n - 2) : n;
    for (std::size_t i = 0; i < from_name_bytes; ++i) {
        expect(static_cast<uint8_t>(d.name[i]) != velmo::wire::kFill, "no fill byte in a name");
    }
    std::free(d.name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    velmodata d = arbitrary_record(in);
    classify_and_translate(d);

    // Generation: the name is a NUL-terminated copy of some input bytes, the
    // payload the rest; `length` never exceeds the payload (the caller's side).
    const auto name_bytes = in.bytes(in.byte() % 16);
    const std::string name(name_bytes.begin(), name_bytes.end());
    const bool null_name = in.byte() & 1;
    const auto rest = in.rest();
    Bytes payload(rest.begin(), rest.end());
    d.name = null_name ? nullptr : const_cast<char*>(name.c_str());
    d.data = payload.empty() ? nullptr : payload.data();
    d.length = payload.empty() ? 0 : d.length % (static_cast<uint32_t>(payload.size()) + 1);
    const int32_t status_before = d.status;
    velmo_hdr_generate(&d);
    expect(d.hlength == 49, "a generated block has 49 bytes");
    expect(d.rawheader[49] == velmo::wire::kFill, "byte 49 is not part of a block");
    unsigned sum = 0;
    for (int i = 0; i < 49; ++i) sum += d.rawheader[i];
    expect(sum % 256 == 0, "a generated block sums to 0");
    expect(d.status == status_before || d.status == VELMO_ST_UNSUPPORTED,
           "generation sets no status but VELMO_ST_UNSUPPORTED");
    return 0;
}
