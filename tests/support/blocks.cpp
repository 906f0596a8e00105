// SPDX-License-Identifier: MIT
#include "support/blocks.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "wire.hpp"

namespace velmo::test {

using namespace velmo::wire;

// The caller keeps `start` within `length` and the name within the block, since neither copy
// checks a bound.
Bytes block(const Bytes& start, std::size_t length, std::string_view name) {
    Bytes b(length, kFill);
    std::copy(start.begin(), start.end(), b.begin());
    if (!name.empty()) std::copy(name.begin(), name.end(), b.begin() + kNameOffset);
    return b;
}

Bytes with_size_field(Bytes block, std::size_t size) {
    // High byte first: a size of 258 is stored as 01 02, and bits above the sixteenth are dropped.
    block[kSizeFieldOffset] = static_cast<uint8_t>(size >> 8);
    block[kSizeFieldOffset + 1] = static_cast<uint8_t>(size);
    return block;
}

Bytes sealed(Bytes block) {
    if (block.size() != static_cast<std::size_t>(kLongBlock)) return block;
    block.back() = check_byte({block.data(), block.size() - 1});
    return block;
}

Bytes text_block(std::size_t n, std::string_view name) {
    // The field counts the two bytes framed_payload() puts around a payload: n = 240 announces
    // 242.
    return with_size_field(block(hex("54 58 54 00 50 47 00 00"), kLongBlock, name), n + 2);
}

Bytes short_program_z_block() {
    return block({kShortProgramMark, kShortProgramZ, 0x00, 0x00}, kShortBlock);
}

Bytes generated_block(velmodata record) {
    velmo_hdr_generate(&record);
    return Bytes(record.rawheader, record.rawheader + record.hlength);
}

Bytes end_block() {
    velmodata end{};
    end.format = VELMO_FMT_END;
    return generated_block(end);
}

velmodata text_record(Bytes& payload, const char* name) {
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.datatype = VELMO_DT_PG;
    d.name = const_cast<char*>(name);
    d.length = static_cast<uint32_t>(payload.size());
    d.data = payload.empty() ? nullptr : payload.data();
    return d;
}

Bytes value_payload(double number) {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.interactive = 1;
    velmo_data_generate(&d, &number);
    if (d.data == nullptr) throw std::bad_alloc();
    Bytes payload(d.data, d.data + d.length);
    std::free(d.data);
    return payload;
}

Bytes framed(const Bytes& bytes) { return concat({{kStartMark}, bytes}); }

Bytes framed_payload(const Bytes& payload) {
    return concat({{kStartMark}, payload, {check_byte(payload)}});
}

} // namespace velmo::test
