// SPDX-License-Identifier: MIT
// Test support: payloads, and records of every kind built from their header
// blocks as a device sends them, read with the library's classification.
#ifndef VELMO_TEST_NETWORK_EVERY_KIND_HPP
#define VELMO_TEST_NETWORK_EVERY_KIND_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::test::network {

// Lines of text.
inline Bytes text_of(std::size_t n) {
    const std::string line = "The quick brown fox jumps over the lazy dog. 0123456789\n";
    Bytes t;
    while (t.size() < n) t.push_back(static_cast<uint8_t>(line[t.size() % line.size()]));
    return t;
}

// A long block that starts with `tag` and announces `n` payload bytes in its
// size field.
inline Bytes sized_block(std::string_view tag, std::string_view name, std::size_t n) {
    return sealed(with_size_field(block(text(tag), wire::kLongBlock, name), n + 2));
}

// One record of each kind a device keeps.
inline std::vector<Record> every_kind() {
    using namespace std::string_view_literals;
    using records::of;
    using wire::kLongBlock;
    using wire::kShortBlock;
    std::vector<Record> r;
    r.push_back(of(sealed(text_block(300, "NOTES")), text_of(300)));
    r.push_back(of(sealed(block(text("VAL\0VM"sv), kLongBlock, "X")), value_payload(42)));
    r.push_back(of(sized_block("VAL\0LT"sv, "L1", 20), pattern(20, 1)));
    r.push_back(of(sized_block("MEM\0BU"sv, "MEMORY", 1000), pattern(1000, 2)));
    r.push_back(of(block(text("BUTYPEA02"), kShortBlock), pattern(32768, 3)));
    r.push_back(of(block(text("DD@"), kShortBlock, "SCREEN"), pattern(10000, 4)));
    r.push_back(of(block(text("DC@"), kShortBlock, "COLOUR"), pattern(3075, 5)));
    r.push_back(of(sized_block("FNC\0GF"sv, "F1", 100), pattern(100, 6)));
    r.push_back(of(sized_block("IMG\0PC"sv, "PICTURE", 500), pattern(500, 7)));
    r.push_back(of(block(text("PZ\0\0"sv), kShortBlock, "PROG"), pattern(242, 8)));
    r.push_back(of(block({'P', 'A', 0x00, 0x00, 20}, kShortBlock, "SHORT"), pattern(18, 9)));
    return r;
}

} // namespace velmo::test::network

#endif
