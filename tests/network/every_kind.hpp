// Test support: payloads, and records of every kind built from their header
// blocks as a device sends them, read with the library's classification.
#ifndef VELMO_TEST_NETWORK_EVERY_KIND_HPP
#define VELMO_TEST_NETWORK_EVERY_KIND_HPP

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record_file.hpp"
#include "velmo.hpp"

namespace velmo::test::network {

using Bytes = std::vector<uint8_t>;

// Every byte value, many times over.
inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + seed);
    return p;
}

// Lines of text.
inline Bytes text_of(std::size_t n) {
    const std::string line = "The quick brown fox jumps over the lazy dog. 0123456789\n";
    Bytes t;
    while (t.size() < n) t.push_back(static_cast<uint8_t>(line[t.size() % line.size()]));
    return t;
}

// A header block: `start`, then 0xFF up to `length`, the name at bytes 10 to
// 17 and, when given, the size field at bytes 8 and 9.
inline Bytes block(std::string_view start, std::size_t length, std::string_view name,
                   std::size_t size_field = 0) {
    Bytes b(length, 0xFF);
    std::copy(start.begin(), start.end(), b.begin());
    std::copy(name.begin(), name.end(), b.begin() + 10);
    if (size_field != 0) {
        b[8] = static_cast<uint8_t>(size_field >> 8);
        b[9] = static_cast<uint8_t>(size_field);
    }
    return b;
}

inline Record record_of(Bytes header, const Bytes& payload) {
    header.insert(header.end(), payload.begin(), payload.end());
    return records::parse_record(header);
}

inline Bytes value_payload(double number) {
    const Record value = Record::single_value("X", number);
    return {value.payload().begin(), value.payload().end()};
}

// One record of each kind a device keeps.
inline std::vector<Record> every_kind() {
    using namespace std::string_view_literals;
    std::vector<Record> r;
    r.push_back(record_of(block("TXT\0PG\0\0"sv, 49, "NOTES", 302), text_of(300)));
    r.push_back(record_of(block("VAL\0VM"sv, 49, "X"), value_payload(42)));
    r.push_back(record_of(block("VAL\0LT"sv, 49, "L1", 22), pattern(20, 1)));
    r.push_back(record_of(block("MEM\0BU"sv, 49, "MEMORY", 1002), pattern(1000, 2)));
    r.push_back(record_of(block("BUTYPEA02"sv, 39, ""), pattern(32768, 3)));
    r.push_back(record_of(block("DD@"sv, 39, "SCREEN"), pattern(10000, 4)));
    r.push_back(record_of(block("DC@"sv, 39, "COLOUR"), pattern(3075, 5)));
    r.push_back(record_of(block("FNC\0GF"sv, 49, "F1", 102), pattern(100, 6)));
    r.push_back(record_of(block("IMG\0PC"sv, 49, "PICTURE", 502), pattern(500, 7)));
    r.push_back(record_of(block("PZ\0\0"sv, 39, "PROG"), pattern(242, 8)));
    Bytes short_program = block("PA\0\0"sv, 39, "SHORT");
    short_program[4] = 20;
    r.push_back(record_of(short_program, pattern(18, 9)));
    return r;
}

} // namespace velmo::test::network

#endif
