// SPDX-License-Identifier: MIT
#include "support/bytes.hpp"

#include <cctype>
#include <stdexcept>

namespace velmo::test {

namespace {

int digit_value(char c) {
    // The character classifiers are undefined for negative values, which a plain char can hold.
    const auto u = static_cast<unsigned char>(c);
    if (!std::isxdigit(u)) throw std::invalid_argument("not hex");
    return std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
}

} // namespace

Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Blanks are skipped even inside a pair,
    // so "5 4" gives 0x54.
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = digit_value(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(const uint8_t* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes p(n);
    // With seed 7, byte 8 is 255 and byte 9 wraps to 30. As 31 is odd, values repeat only after
    // 256 positions.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + seed);
    return p;
}

} // namespace velmo::test
