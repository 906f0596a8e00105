// Test support: records of every kind the device keeps and sends, built from
// their header blocks as a device would send them.
#ifndef VELMO_TEST_RECORDS_HPP
#define VELMO_TEST_RECORDS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "record_file.hpp"
#include "velmo.h"

namespace velmo::test::records {

using velmo::peer::Record;
using Block = std::vector<uint8_t>;

inline Block pattern(std::size_t n, unsigned seed = 7) {
    Block p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + seed);
    return p;
}

// A block: `start`, then 0xFF up to `length`, the name at bytes 10-17.
inline Block block(const std::string& start, std::size_t length, const std::string& name = "") {
    Block b(length, 0xFF);
    std::copy(start.begin(), start.end(), b.begin());
    std::copy(name.begin(), name.end(), b.begin() + 10);
    return b;
}

// As the library builds them.
inline Record text(const std::string& name, const Block& payload) {
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.datatype = VELMO_DT_PG;
    d.name = const_cast<char*>(name.c_str());
    d.length = static_cast<uint32_t>(payload.size());
    velmo_hdr_generate(&d);
    return velmo::peer::make_record({d.rawheader, 49}, payload);
}

inline Record value(const std::string& name, double v) {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.interactive = 1;
    d.name = const_cast<char*>(name.c_str());
    velmo_data_generate(&d, &v);
    const Block payload(d.data, d.data + d.length);
    std::free(d.data);
    velmo_hdr_generate(&d);
    return velmo::peer::make_record({d.rawheader, 49}, payload);
}

// Kinds the library does not build: their blocks as a device sends them.
inline Record colour_screen() {
    return velmo::peer::make_record(block("DC@", 39, "SCREEN"), pattern(3075));
}
inline Record screen() {
    return velmo::peer::make_record(block("DD@", 39, "PICT"), pattern(10000));
}
inline Record short_program_z() {
    Block b = block("PZ", 39, "PROG");
    b[2] = b[3] = 0x00;
    return velmo::peer::make_record(b, pattern(242, 3));
}
inline Record short_program(uint8_t size) {
    Block b = block("PA", 39, "SHORT");
    b[2] = b[3] = 0x00;
    b[4] = size;
    return velmo::peer::make_record(b, pattern(size - 2u, 5));
}
inline Record function(const std::string& name, std::size_t n) {
    Block b = block("FNC", 49, name);
    b[8] = static_cast<uint8_t>((n + 2) >> 8);
    b[9] = static_cast<uint8_t>(n + 2);
    return velmo::peer::make_record(b, pattern(n, 11));
}
inline Record backup() {
    return velmo::peer::make_record(block("BUTYPEA02", 39), pattern(32768, 13));
}

} // namespace velmo::test::records

#endif
