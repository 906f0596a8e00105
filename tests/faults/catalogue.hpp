// SPDX-License-Identifier: MIT
// Every kind of record the tool sends and receives, as the fault table and
// the long run use them: each kind with a name of its own and a fixed
// payload length, its content varied by a number. 49-byte blocks carry their
// check byte in the last byte, as generated blocks do; 39-byte blocks carry
// none.
#ifndef VELMO_TEST_FAULT_CATALOGUE_HPP
#define VELMO_TEST_FAULT_CATALOGUE_HPP

#include <array>
#include <cstdint>
#include <string_view>

#include "records.hpp"
#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::test::faults {

namespace catalogue_detail {

namespace rec = velmo::test::records;
using velmo::Record;
using velmo::test::Bytes;
using velmo::test::pattern;

inline Bytes sized_block(std::string_view tag, std::size_t length, std::string_view name,
                         std::size_t payload) {
    return velmo::test::with_size_field(velmo::test::block(velmo::test::text(tag), length, name),
                                        payload + 2);
}

inline Record text(uint32_t v) { return rec::text("NOTES", pattern(300, v)); }
inline Record empty_text(uint32_t) { return rec::text("EMPTY", {}); }
inline Record value(uint32_t v) { return rec::value("X", v % 2560); }
inline Record function(uint32_t v) {
    return rec::of(velmo::test::sealed(sized_block("FNC", 49, "F1", 100)), pattern(100, v));
}
inline Record image(uint32_t v) {
    return rec::of(velmo::test::sealed(sized_block("IMG", 49, "PIC", 500)), pattern(500, v));
}
// A memory record whose block the library generates from payload bytes
// 2048 to 2095: they hold the tag, the size field and the name.
inline Record memory(uint32_t v) {
    constexpr std::size_t kLength = 2200;
    Bytes payload = pattern(kLength, v);
    const Bytes header = sized_block("MEM", 49, "M1", kLength);
    std::copy(header.begin(), header.begin() + 18, payload.begin() + 2048);
    Record built;
    built.set_format(VELMO_FMT_MEM);
    built.set_payload(payload);
    velmo_hdr_generate(built.get());
    return rec::of(Bytes(built.rawheader().begin(), built.rawheader().end()), payload);
}
// A value request as a device sends one: a value block with the REQ tag.
inline Record request(uint32_t) {
    Record built = Record::single_value("Q", 0);
    velmo_hdr_generate(built.get());
    Bytes b(built.rawheader().begin(), built.rawheader().end());
    std::copy_n("REQ", 3, b.begin());
    return rec::of(velmo::test::sealed(b), {});
}
inline Record colour_screen(uint32_t) { return rec::colour_screen(); }
inline Record screen(uint32_t) { return rec::screen(); }
inline Record short_program_z(uint32_t) { return rec::short_program_z(); }
inline Record short_program(uint32_t) { return rec::short_program(20); }
inline Record short_end(uint32_t v) {
    Bytes b = sized_block("EN", 39, "ENTRY", 60);
    return rec::of(b, pattern(60, v));
}
inline Record backup(uint32_t) { return rec::backup(); }

} // namespace catalogue_detail

struct Kind {
    std::string_view label;
    velmo::Record (*make)(uint32_t variant);
};

inline constexpr std::array<Kind, 13> kCatalogue = {{
    {"text", catalogue_detail::text},
    {"empty text", catalogue_detail::empty_text},
    {"single value", catalogue_detail::value},
    {"FNC", catalogue_detail::function},
    {"IMG", catalogue_detail::image},
    {"MEM", catalogue_detail::memory},
    {"REQ", catalogue_detail::request},
    {"DC@", catalogue_detail::colour_screen},
    {"DD@", catalogue_detail::screen},
    {"P with exchange", catalogue_detail::short_program_z},
    {"P", catalogue_detail::short_program},
    {"EN", catalogue_detail::short_end},
    {"BUTYPEA02", catalogue_detail::backup},
}};

} // namespace velmo::test::faults

#endif
