// SPDX-License-Identifier: MIT
// What a kind of record is called, beside the tag tables it is read from:
// the label people read ("TXT/PG", "DC@", "BUTYPEA02"), the extension of its
// record file ("txt", "dc", "mem"), and how a name, or a record without one,
// is shown.
// The tool, the virtual device, the trace and the tests all name kinds here.
#ifndef VELMO_KINDS_HPP
#define VELMO_KINDS_HPP

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmo.h"
#include "wire.hpp"

namespace velmo::kinds {

// The tag at bytes 0-2 of a block of this format ("TXT", "DC@", "EN");
// empty for a code with no tag.
constexpr std::string_view format_tag(int32_t format) {
    for (const wire::FormatTag& entry : wire::kFormatTags) {
        if (entry.format == format) return entry.tag;
    }
    return format == VELMO_FMT_EN ? wire::kShortEndTag : std::string_view{};
}

// The tag that marks this datatype ("PG", "VM", "BUTYPEA02", "P"); empty for
// a code with no tag.
constexpr std::string_view datatype_tag(int32_t datatype) {
    for (const wire::DatatypeTag& entry : wire::kDatatypeTags) {
        if (entry.datatype == datatype) return entry.tag;
    }
    if (datatype == VELMO_DT_BUTYPEA02) return wire::kBackupTag;
    if (datatype == VELMO_DT_P) return wire::kShortProgramTag;
    return {};
}

// Datatypes whose tag marks the whole block (a backup, the short 'P' block):
// their tag alone names the kind.
constexpr bool datatype_names_block(int32_t datatype) {
    return datatype == VELMO_DT_BUTYPEA02 || datatype == VELMO_DT_P;
}

// The label of a kind: "TXT/PG", "VAL/VM", "DC@", "BUTYPEA02", "P"; the
// format tag alone when the datatype has no tag; "?" for an unknown format.
inline std::string kind_label(int32_t format, int32_t datatype) {
    if (datatype_names_block(datatype)) return std::string(datatype_tag(datatype));
    const std::string_view format_part = format_tag(format);
    if (format_part.empty()) return "?";
    const std::string_view datatype_part = datatype_tag(datatype);
    if (datatype_part.empty()) return std::string(format_part);
    return std::string(format_part) + "/" + std::string(datatype_part);
}

// The extension of a record file of this kind: the format tag in lower case
// without '@' ("txt", "dc", "mem"), "p" for the short 'P' block, "rec" for an
// unknown format.
inline std::string file_extension(int32_t format, int32_t datatype) {
    const std::string_view tag =
        datatype == VELMO_DT_P ? datatype_tag(VELMO_DT_P) : format_tag(format);
    if (tag.empty()) return "rec";
    std::string extension;
    for (const char c : tag) {
        if (c != '@') extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension;
}

// How a record without a name is shown to people.
inline constexpr std::string_view kNoName = "(no name)";

// Text from the wire or from a device as printed on a terminal: printable
// ASCII as it is, a backslash as \\, every other byte as \xNN (and, with
// `quote`, that byte too). Names come from the device, and a byte such as ESC
// would otherwise steer the user's terminal; bytes above 0x7E are escaped as
// well: they are no characters of the line, and 0x9B starts a control
// sequence on some terminals.
inline void append_visible(std::string& out, std::string_view text, char quote = 0) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F && ch != quote) {
            out += ch;
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
}

inline std::string visible(std::string_view text, char quote = 0) {
    std::string out;
    out.reserve(text.size());
    append_visible(out, text, quote);
    return out;
}

// A record's name as shown to people: 'HELLO' in quotes, made visible() with
// a quote inside it as \x27 ('A\x27\x1b[2J'); or (no name).
inline std::string shown_name(std::string_view name) {
    if (name.empty()) return std::string(kNoName);
    std::string out;
    out.reserve(name.size() + 2);
    out += '\'';
    append_visible(out, name, '\'');
    out += '\'';
    return out;
}

} // namespace velmo::kinds

#endif
