// SPDX-License-Identifier: MIT
// Checked records through the core's C interface: a name, a value typed as
// text and a text record, each refused with its reason when the line cannot
// carry it. Whatever is accepted is within the limits of velmo-core.h, and
// a record made of it is its record file again: parsed back, it holds the
// same name, text or value.
//
// Input: a byte of flags (5, 6 and 7 make a text of 65532, 65533 and 65534
// bytes, at and past the limit, in place of the input's), a byte giving
// the name's length (modulo 12) and its bytes (a NUL ends the name as a C
// string ends), a byte giving the value text's length (modulo 24) and its
// bytes, 8 bytes of a double, then the text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core_checks.hpp"
#include "fuzz_input.hpp"
#include "velmo-core.h"

using namespace velmo::fuzz;

namespace {

VELMO_FUZZ_UNCOVERED bool name_the_line_carries(const std::string& name) {
    if (name.empty() || name.size() > VELMOCORE_MAX_NAME) return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    }
    return true;
}

VELMO_FUZZ_UNCOVERED bool single_value(double v) {
    return v >= 0 && v <= VELMOCORE_MAX_VALUE && v == static_cast<double>(static_cast<int>(v));
}

VELMO_FUZZ_UNCOVERED void expect_refusal(const velmocore_problem& p, int32_t result) {
    expect_problem(p, result);
    expect(result == 0 || p.failure_class == VELMOCORE_REFUSED,
           "what the line cannot carry is refused");
}

// The record `made` holds, from its record file.
velmodata parsed_back(const velmodata& made) {
    const std::size_t size = velmocore_record_file_bytes(&made, nullptr, 0);
    std::vector<uint8_t> bytes(size);
    velmocore_record_file_bytes(&made, bytes.data(), size);
    velmodata back{};
    velmocore_problem problem;
    const int32_t parsed = velmocore_parse_record(&back, bytes.data(), size, &problem);
    if (parsed != 0) std::fprintf(stderr, "%s\n", problem.message);
    expect(parsed == 0, "a record made here is a record file");
    return back;
}

VELMO_FUZZ_UNCOVERED void expect_named(const velmodata& r, const std::string& name) {
    expect(r.name != nullptr && name == r.name, "a made record holds its name");
}

void check_value_text(const std::string& text) {
    velmocore_problem problem;
    double value = -1;
    const int32_t parsed = velmocore_parse_value(text.c_str(), &value, &problem);
    expect_refusal(problem, parsed);
    // A plain number of digits within the limit is always a value.
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::atoi(text.c_str()) <= VELMOCORE_MAX_VALUE)
        expect(parsed == 0, "a whole number in digits within the limit is a value");
    if (parsed != 0) {
        expect(value == -1, "a refused value leaves the caller's number alone");
        return;
    }
    expect(single_value(value), "an accepted value is a whole number from 0 to the limit");
    expect(text.find_first_not_of("0123456789.eE+-") == std::string::npos,
           "an accepted value is written in decimal");
    expect(std::strtod(text.c_str(), nullptr) == value, "an accepted value is the number written");
    expect(velmocore_check_value(value, nullptr) == 0, "an accepted value passes the value check");
    const std::string plain = std::to_string(static_cast<int>(value));
    double again = -1;
    expect(velmocore_parse_value(plain.c_str(), &again, nullptr) == 0 && again == value,
           "an accepted value written plainly is the same value");
}

void check_value(double value) {
    velmocore_problem problem;
    const int32_t checked = velmocore_check_value(value, &problem);
    expect_refusal(problem, checked);
    expect((checked == 0) == single_value(value),
           "the value check takes exactly the whole numbers from 0 to the limit");
}

void check_text(velmodata& record, const std::string& name, const uint8_t* text, std::size_t size) {
    velmocore_problem problem;
    const int32_t made = velmocore_make_text(&record, name.c_str(), text, size, &problem);
    expect_refusal(problem, made);
    expect((made == 0) == (name_the_line_carries(name) && size <= VELMOCORE_MAX_TEXT),
           "a text record is made exactly when its name and size fit the line");
    if (made != 0) return;
    expect(record.format == VELMO_FMT_TXT && record.datatype == VELMO_DT_PG,
           "a text record is TXT/PG");
    expect(record.length == size && (size == 0 || std::memcmp(record.data, text, size) == 0),
           "a text record holds its text");
    expect_named(record, name);
    expect(velmocore_check_sendable(&record, nullptr) == 0, "a made text may be sent");
    expect_file_name(record);
    velmodata back = parsed_back(record);
    expect(back.format == VELMO_FMT_TXT && back.datatype == VELMO_DT_PG && back.length == size &&
               (size == 0 || std::memcmp(back.data, text, size) == 0),
           "a text record's file holds the same text");
    expect_named(back, name);
    velmocore_record_clear(&back);
}

void check_made_value(velmodata& record, const std::string& name, double value) {
    velmocore_problem problem;
    const int32_t made = velmocore_make_value(&record, name.c_str(), value, &problem);
    expect_refusal(problem, made);
    expect((made == 0) == (name_the_line_carries(name) && single_value(value)),
           "a value record is made exactly when its name and value fit the line");
    if (made != 0) return;
    expect(record.format == VELMO_FMT_VAL && record.datatype == VELMO_DT_VM,
           "a single value is VAL/VM");
    expect(velmo_data_get_double_value(&record) == value, "a value record holds its value");
    expect_named(record, name);
    expect(velmocore_check_sendable(&record, nullptr) == 0, "a made value may be sent");
    velmodata back = parsed_back(record);
    // A file does not say that its value travels in an interactive session,
    // where a value's number is read: the reader says so, as the tool does.
    back.interactive = 1;
    expect(back.format == VELMO_FMT_VAL && velmo_data_get_double_value(&back) == value,
           "a value record's file holds the same value");
    expect_named(back, name);
    velmocore_record_clear(&back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    const uint8_t flags = in.byte();
    const auto name_bytes = in.bytes(in.byte() % 12);
    const std::string name(
        reinterpret_cast<const char*>(name_bytes.data()),
        strnlen(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()));
    const auto value_bytes = in.bytes(in.byte() % 24);
    const std::string value_text(
        reinterpret_cast<const char*>(value_bytes.data()),
        strnlen(reinterpret_cast<const char*>(value_bytes.data()), value_bytes.size()));
    uint8_t raw[sizeof(double)] = {};
    const auto raw_bytes = in.bytes(sizeof raw);
    std::memcpy(raw, raw_bytes.data(), raw_bytes.size());
    double raw_value = 0;
    std::memcpy(&raw_value, raw, sizeof raw_value);
    const auto text = in.rest();

    velmocore_problem problem;
    const int32_t named = velmocore_check_name(name.c_str(), &problem);
    expect_refusal(problem, named);
    expect((named == 0) == name_the_line_carries(name),
           "a name is taken exactly when it has 1 to 8 printable bytes without blanks");

    check_value_text(value_text);
    check_value(raw_value);

    // One record made over and over: each making releases what it held.
    velmodata record{};
    if (flags % 8 >= 5) {
        const std::vector<uint8_t> long_text(VELMOCORE_MAX_TEXT - 1 + (flags % 8 - 5), 'T');
        check_text(record, name, long_text.data(), long_text.size());
    } else {
        check_text(record, name, text.data(), text.size());
    }
    double typed = 0;
    check_made_value(record, name, raw_value);
    if (velmocore_parse_value(value_text.c_str(), &typed, nullptr) == 0)
        check_made_value(record, name, typed);
    velmocore_record_clear(&record);
    return 0;
}
