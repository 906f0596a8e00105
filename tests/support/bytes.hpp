// SPDX-License-Identifier: MIT
// Test kit: bytes written as hex or text, joined, repeated or patterned, for
// tables of cases and transcripts of a line.
#ifndef VELMO_TEST_BYTES_HPP
#define VELMO_TEST_BYTES_HPP

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::test {

using Bytes = std::vector<uint8_t>;

// "54 58 ff" or "5458FF"; blanks are ignored. Throws std::invalid_argument
// on anything else or an odd number of digits.
Bytes hex(std::string_view text);

// The characters of `s` as bytes, without a terminator.
inline Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// "54 58 ff": for messages that show bytes.
std::string to_hex(const uint8_t* bytes, std::size_t n);
inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

Bytes concat(std::initializer_list<Bytes> parts);
inline Bytes repeat(uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// A payload whose bytes differ from one position to the next: byte i is
// i * 31 + seed (modulo 256), so that a byte lost, doubled or moved shows.
Bytes pattern(std::size_t n, unsigned seed = 7);

} // namespace velmo::test

#endif
