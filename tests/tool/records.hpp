// SPDX-License-Identifier: MIT
// Test support: records of every kind the device keeps and sends, built from
// their header blocks as a device would send them, and read back with the
// library's classification as a record file holds them.
#ifndef VELMO_TEST_RECORDS_HPP
#define VELMO_TEST_RECORDS_HPP

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "record_file.hpp"
#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::test::records {

using velmo::Record;

// What a record file of the record holds: its block, then its payload.
inline Bytes bytes(const RecordView& record) { return velmo::records::record_file_bytes(record); }

// Writes the record into `folder` as its record file, by the name the tool
// gives it, in place of any file of that name; the file's path.
inline std::string write_into(const std::filesystem::path& folder, const RecordView& record) {
    const std::filesystem::path file = folder / velmo::records::record_file_name(record);
    velmo::records::write_record_file(file, record, true);
    return file;
}

// The record of this block and payload, as a record file of them reads.
inline Record of(const Bytes& header, const Bytes& payload) {
    Bytes all = header;
    all.insert(all.end(), payload.begin(), payload.end());
    return velmo::records::parse_record(all);
}

// As the library builds them.
inline Record text(const std::string& name, const Bytes& payload) {
    Record built = Record::text(name, payload);
    velmo_hdr_generate(built.get());
    return of(Bytes(built.rawheader().begin(), built.rawheader().end()), payload);
}

inline Record value(const std::string& name, double v) {
    Record built = Record::single_value(name, v);
    velmo_hdr_generate(built.get());
    Record record = of(Bytes(built.rawheader().begin(), built.rawheader().end()),
                       Bytes(built.payload().begin(), built.payload().end()));
    record.set_interactive(true);
    return record;
}

// Kinds the library does not build: their blocks as a device sends them.
inline Record colour_screen() {
    return of(block(test::text("DC@"), wire::kShortBlock, "SCREEN"), pattern(3075));
}
inline Record screen() {
    return of(block(test::text("DD@"), wire::kShortBlock, "PICT"), pattern(10000));
}
inline Record short_program_z() {
    return of(block({'P', 'Z', 0x00, 0x00}, wire::kShortBlock, "PROG"), pattern(242, 3));
}
inline Record short_program(uint8_t size) {
    return of(block({'P', 'A', 0x00, 0x00, size}, wire::kShortBlock, "SHORT"),
              pattern(size - 2u, 5));
}
inline Record function(const std::string& name, std::size_t n) {
    return of(sealed(with_size_field(block(test::text("FNC"), wire::kLongBlock, name), n + 2)),
              pattern(n, 11));
}
inline Record backup() {
    return of(block(test::text("BUTYPEA02"), wire::kShortBlock), pattern(32768, 13));
}

// Records are move-only: a list of them, in order.
template <class... Records> std::vector<Record> list(Records&&... records) {
    std::vector<Record> all;
    all.reserve(sizeof...(records));
    (all.push_back(std::forward<Records>(records)), ...);
    return all;
}

} // namespace velmo::test::records

#endif
