// SPDX-License-Identifier: MIT
// What a record file holds and what it is named, with no file and no
// exception: the part of the record-file unit that the browser module shares
// with the tool.
#ifndef VELMO_RECORD_BYTES_HPP
#define VELMO_RECORD_BYTES_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "kinds.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::records {

// Puts the record that `bytes` (a header block, then its payload) hold into
// `into`: format, datatype, hlength and rawheader as classified, name and
// length as translated, the payload in data and its check byte in crc.
// Returns an empty string, or why the bytes are not exactly one record.
inline std::string take_record(std::span<const uint8_t> bytes, Record& into) {
    const std::size_t classified_from = static_cast<std::size_t>(wire::kClassifyAtIndex) + 1;
    if (bytes.size() < classified_from) {
        return "too short to hold a header block (" + std::to_string(bytes.size()) + " bytes)";
    }
    velmodata* d = into.get();
    std::fill(std::begin(d->rawheader), std::end(d->rawheader), wire::kFill);
    std::copy_n(bytes.begin(), classified_from, d->rawheader);
    velmo_hdr_get_format(d);
    if (d->format == 0) return "its header block matches no kind of record";
    const auto hlength = static_cast<std::size_t>(d->hlength);
    if (bytes.size() < hlength) {
        return "shorter than its header block (" + std::to_string(bytes.size()) + " of " +
               std::to_string(hlength) + " bytes)";
    }
    std::copy_n(bytes.begin(), hlength, d->rawheader);
    velmo_hdr_translate(d);
    if (d->name == nullptr) return "no memory for its name";
    const std::span<const uint8_t> payload = bytes.subspan(hlength);
    if (payload.size() != d->length) {
        return "its header block announces " + std::to_string(d->length) + " payload bytes but " +
               std::to_string(payload.size()) + " follow";
    }
    into.set_payload(payload);
    d->crc = wire::check_byte(payload);
    return {};
}

namespace detail {

// The stem of a record without a name: the encoding of a single NUL byte,
// which no name holds (a name ends at its first NUL), so that no real name
// is ever filed under it, and which a shell takes as it is.
inline constexpr std::string_view kNoNameStem = "%00";

// Letters, digits, '_' anywhere and '-' after the first byte stay; a file
// name that starts with '-' would be read as an option by the next command,
// one that starts with '.' is hidden (and the temporary files are).
constexpr bool keeps_in_name(unsigned char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (c == '-' && !first);
}

inline std::string file_stem(std::string_view name) {
    if (name.empty()) return std::string(kNoNameStem);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps_in_name(c, out.empty())) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

} // namespace detail

// The file name of a record: the name with bytes other than letters, digits,
// '-' and '_' as %XX, and a '-' at the start too, then a dot and the kind's
// extension ("HELLO.txt", "A%2FB.txt", "%2Drf.txt"). A record without a name
// is "%00" and the extension ("%00.mem"), which no named record can give.
// The name never starts with '-' or '.' and stays inside its directory.
inline std::string record_file_name(const RecordView& record) {
    return detail::file_stem(record.name()) + "." +
           kinds::file_extension(record.format(), record.datatype());
}

} // namespace velmo::records

#endif
