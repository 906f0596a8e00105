// Test support: records of every kind the device keeps and sends, built from
// their header blocks as a device would send them, and read back with the
// library's classification as a record file holds them.
#ifndef VELMO_TEST_RECORDS_HPP
#define VELMO_TEST_RECORDS_HPP

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "record_file.hpp"
#include "velmo.hpp"

namespace velmo::test::records {

using velmo::Record;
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

// What a record file of the record holds: its block, then its payload.
inline Block bytes(const RecordView& record) { return velmo::records::record_file_bytes(record); }

// The record of this block and payload, as a record file of them reads.
inline Record of(const Block& header, const Block& payload) {
    Block all = header;
    all.insert(all.end(), payload.begin(), payload.end());
    return velmo::records::parse_record(all);
}

// As the library builds them.
inline Record text(const std::string& name, const Block& payload) {
    Record built = Record::text(name, payload);
    velmo_hdr_generate(built.get());
    return of(Block(built.rawheader().begin(), built.rawheader().end()), payload);
}

inline Record value(const std::string& name, double v) {
    Record built = Record::single_value(name, v);
    velmo_hdr_generate(built.get());
    Record record = of(Block(built.rawheader().begin(), built.rawheader().end()),
                       Block(built.payload().begin(), built.payload().end()));
    record.set_interactive(true);
    return record;
}

// Kinds the library does not build: their blocks as a device sends them.
inline Record colour_screen() { return of(block("DC@", 39, "SCREEN"), pattern(3075)); }
inline Record screen() { return of(block("DD@", 39, "PICT"), pattern(10000)); }
inline Record short_program_z() {
    Block b = block("PZ", 39, "PROG");
    b[2] = b[3] = 0x00;
    return of(b, pattern(242, 3));
}
inline Record short_program(uint8_t size) {
    Block b = block("PA", 39, "SHORT");
    b[2] = b[3] = 0x00;
    b[4] = size;
    return of(b, pattern(size - 2u, 5));
}
inline Record function(const std::string& name, std::size_t n) {
    Block b = block("FNC", 49, name);
    b[8] = static_cast<uint8_t>((n + 2) >> 8);
    b[9] = static_cast<uint8_t>(n + 2);
    return of(b, pattern(n, 11));
}
inline Record backup() { return of(block("BUTYPEA02", 39), pattern(32768, 13)); }

// Records are move-only: a list of them, in order.
template <class... Records> std::vector<Record> list(Records&&... records) {
    std::vector<Record> all;
    all.reserve(sizeof...(records));
    (all.push_back(std::forward<Records>(records)), ...);
    return all;
}

} // namespace velmo::test::records

#endif
