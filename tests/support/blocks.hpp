// Test support: header blocks written out byte by byte, as a peer sends them.
#ifndef VELMO_TEST_BLOCKS_HPP
#define VELMO_TEST_BLOCKS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.hpp"
#include "wire.hpp"

namespace velmo::test {

// A block: the given first bytes, then 0xFF up to `length`.
inline std::vector<uint8_t> block(const std::vector<uint8_t>& start, std::size_t length) {
    std::vector<uint8_t> b(length, velmo::wire::kFill);
    std::copy(start.begin(), start.end(), b.begin());
    return b;
}

// A "TXT" block of datatype PG named `name`, its size field for a payload of
// n bytes.
inline std::vector<uint8_t> text_block(std::size_t n, const std::string& name) {
    std::vector<uint8_t> b = block(hex("54 58 54 00 50 47 00 00"), 49);
    b[8] = static_cast<uint8_t>((n + 2) >> 8);
    b[9] = static_cast<uint8_t>(n + 2);
    std::copy(name.begin(), name.end(), b.begin() + 10);
    return b;
}

} // namespace velmo::test

#endif
