// SPDX-License-Identifier: MIT
// What the core's C interface promises of whatever it hands back, for the
// targets that fuzz it: a problem filled by its class, text handed out as
// snprintf() hands it out, file names that stay in their folder and names
// that show only printable bytes.
#ifndef VELMO_FUZZ_CORE_CHECKS_HPP
#define VELMO_FUZZ_CORE_CHECKS_HPP

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "velmo-core.h"

namespace velmo::fuzz {

inline bool printable(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    }
    return true;
}

// A message for people: not empty when something failed, printable (a
// name from the wire inside it is shown escaped), NUL-terminated in its
// field.
VELMO_FUZZ_UNCOVERED inline void expect_problem(const velmocore_problem& p, int32_t result) {
    expect(memchr(p.message, '\0', sizeof p.message) != nullptr, "a message ends in its field");
    expect(memchr(p.warning, '\0', sizeof p.warning) != nullptr, "a warning ends in its field");
    expect(p.exit_code == velmocore_exit_code(p.failure_class),
           "a problem's exit code is its class's");
    expect(printable(p.message) && printable(p.warning), "a message shows printable bytes only");
    if (result == 0) {
        expect(p.failure_class == VELMOCORE_OK && p.message[0] == '\0',
               "a call that succeeds leaves the problem empty");
    } else {
        expect(result == 1, "a call gives 0 or 1");
        expect(p.failure_class != VELMOCORE_OK && p.message[0] != '\0',
               "a call that fails says what failed");
    }
}

// Calls `text_out(out, size)` with room enough and with too little room,
// and holds the two against the convention: the whole length returned both
// times, at most size - 1 bytes and a NUL written.
template <class TextOut> std::string handed_out(TextOut text_out) {
    char whole[512];
    const std::size_t length = text_out(whole, sizeof whole);
    expect(length < sizeof whole, "a text fits the room a caller gives it");
    expect(std::strlen(whole) == length, "a text's length is what the call returns");
    char cut[5];
    std::memset(cut, 'x', sizeof cut);
    expect(text_out(cut, 4) == length, "a text cut short still gives its whole length");
    const std::size_t kept = length < 3 ? length : 3;
    expect(std::memcmp(cut, whole, kept) == 0 && cut[kept] == '\0' && cut[4] == 'x',
           "a text cut short keeps its start and a NUL, and nothing beyond its room");
    expect(text_out(nullptr, 0) == length, "a call without room gives the length alone");
    return std::string(whole, length);
}

// A record's file name: in its folder, no hidden file, no option.
VELMO_FUZZ_UNCOVERED inline void expect_file_name(const velmodata& record) {
    const std::string file =
        handed_out([&](char* out, std::size_t n) { return velmocore_file_name(&record, out, n); });
    expect(!file.empty() && file.size() <= NAME_MAX, "a file name has 1 to NAME_MAX bytes");
    expect(file.find('/') == std::string::npos, "a file name holds no '/'");
    expect(file.front() != '.' && file.front() != '-', "a file name starts with no '.' or '-'");
    expect(file.find('.') != std::string::npos, "a file name carries its kind's extension");
}

// A name as people see it: 'NAME' with every byte printable and no quote
// inside, or (no name).
VELMO_FUZZ_UNCOVERED inline void expect_shown_name(const char* name) {
    const std::string shown =
        handed_out([&](char* out, std::size_t n) { return velmocore_shown_name(name, out, n); });
    expect(printable(shown), "a shown name holds printable bytes only");
    if (name == nullptr || *name == '\0') {
        expect(shown == "(no name)", "a record without a name shows as (no name)");
        return;
    }
    expect(shown.size() >= 3 && shown.front() == '\'' && shown.back() == '\'' &&
               shown.find('\'', 1) == shown.size() - 1,
           "a shown name stands in quotes, with none inside");
}

} // namespace velmo::fuzz

#endif
