// SPDX-License-Identifier: MIT
// Checked records: what the line can carry, refused before any byte goes out
// when it cannot, and records read from record files.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal.hpp"
#include "kinds.hpp"
#include "record_bytes.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::core {

namespace {

// Makes, parses and checks records behind the C interface. Calls that take a `problem` reset it
// first and then run their body in guarded(), so a refusal and an exception both come back as a
// filled problem. The rules for names, values and text sizes sit in shared helpers, which keeps
// making a record and checking one for sending in step. A finished record reaches the caller
// through hand_over(), the last step, so a refused call leaves the caller's record as it was. The
// caller then owns the buffers until velmocore_record_clear().
constexpr std::size_t kMaxText = VELMOCORE_MAX_TEXT;
static_assert(kMaxText == wire::kMaxPayload - 2, "the size field holds the length plus 2");
static_assert(VELMOCORE_MAX_NAME == wire::kNameChars);
static_assert(VELMOCORE_MAX_RECORD_FILE == wire::kLongBlock + wire::kMaxPayload);

std::string in_quotes(std::string_view name) { return "'" + kinds::visible(name, '\'') + "'"; }

std::string number_text(double value) {
    char text[32];
    // Six significant digits, enough for a message only: 1234567 is shown as 1.23457e+06.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The printable bytes of the line, without the blank.
constexpr bool name_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

int32_t check_name(std::string_view name, velmocore_problem* problem) {
    // The message spells its limits out, so it has to change together with VELMOCORE_MAX_NAME.
    if (name.empty() || name.size() > VELMOCORE_MAX_NAME) {
        return refuse(problem, "a record name has 1 to 8 characters, not " + in_quotes(name));
    }
    for (const char c : name) {
        // Bytes from 0x80 up fail as well, so a name with accented letters in UTF-8 is refused.
        if (!name_byte(static_cast<unsigned char>(c))) {
            return refuse(problem, "a record name holds printable characters without blanks, "
                                   "not " +
                                       in_quotes(name));
        }
    }
    return 0;
}

bool whole_value(double value) {
    // NaN and the infinities drop out first. Then 42.0 equals its floor and passes, while 42.5
    // floors to 42 and fails.
    return std::isfinite(value) && value >= 0 && value <= VELMOCORE_MAX_VALUE &&
           value == std::floor(value);
}

int32_t refuse_value(velmocore_problem* problem, std::string_view shown_value) {
    return refuse(problem, "a single value is a whole number from 0 to " +
                               std::to_string(VELMOCORE_MAX_VALUE) + ", not " +
                               std::string(shown_value));
}

int32_t check_text_size(std::size_t size, velmocore_problem* problem) {
    if (size <= kMaxText) return 0;
    return refuse(problem, "a text record holds at most " + std::to_string(kMaxText) +
                               " bytes, not " + std::to_string(size));
}

bool is_single_value(const velmodata* r) {
    return r->format == VELMO_FMT_VAL && r->datatype == VELMO_DT_VM;
}

// Whether libvelmo builds a header block for `r`: it does for texts, single
// values, END and memory records long enough to hold one.
bool block_can_be_built(const velmodata* r) {
    // The trial runs on a shallow copy, so the status it sets does not reach `r`; the buffers
    // behind the pointers are still shared. Clearing the status first keeps an old
    // VELMO_ST_UNSUPPORTED from being taken for this trial's answer.
    velmodata scratch = *r;
    scratch.status = 0;
    velmo_hdr_generate(&scratch);
    return scratch.status != VELMO_ST_UNSUPPORTED;
}

int32_t check_made_record(const velmodata* r, velmocore_problem* problem) {
    // The kind is settled first, so that a record that cannot go out at all is not refused for its
    // name or size instead.
    if (!block_can_be_built(r)) {
        return refuse(problem, "a record of this kind goes out only with a header block of its "
                               "own, as a record file holds it");
    }
    if (check_name(r->name == nullptr ? "" : r->name, problem) != 0) return 1;
    if (r->format == VELMO_FMT_TXT && check_text_size(r->length, problem) != 0) return 1;
    if (is_single_value(r)) {
        // The getter takes a non-const pointer, hence the cast.
        const double value = velmo_data_get_double_value(const_cast<velmodata*>(r));
        if (!whole_value(value)) return refuse_value(problem, number_text(value));
    }
    return 0;
}

} // namespace

void hand_over(Record made, velmodata* record) {
    // From here on nothing else frees `d`: its buffers pass to `record` and the struct itself is
    // freed below.
    velmodata* d = made.release();
    // The block goes with the record, for its record file; a block of
    // libvelmo's is also what velmo_send() would build.
    if (d->hlength == 0) velmo_hdr_generate(d);
    // Frees what the caller's record held, which the assignment below would otherwise leak. So
    // `record` must not be null and must hold either zeros or a valid record; uninitialised
    // pointers would be freed here.
    velmocore_record_clear(record);
    *record = *d;
    // Frees the struct alone, since its name, data and list now belong to `record`.
    std::free(d);
}

} // namespace velmo::core

using namespace velmo::core;

extern "C" {

int32_t velmocore_check_name(const char* name, velmocore_problem* problem) {
    succeed(problem);
    // A null name is checked as an empty one and so refused.
    return guarded(problem, [&] { return check_name(name == nullptr ? "" : name, problem); });
}

int32_t velmocore_check_value(double value, velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        return whole_value(value) ? 0 : refuse_value(problem, number_text(value));
    });
}

int32_t velmocore_parse_value(const char* text, double* value, velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        const std::string given = text == nullptr ? "" : text;
        char* end = nullptr;
        const double number = std::strtod(given.c_str(), &end);
        // strtod() takes leading blanks, hexadecimal and "inf"; a value is
        // written in decimal digits with nothing around it.
        const bool decimal =
            !given.empty() && given.find_first_not_of("0123456789.eE+-") == std::string::npos;
        // The character filter lets "12-3" through, but strtod() stops at the '-', so *end is not
        // NUL and the text is refused. "1e3" is read whole as 1000 and goes on to the range check;
        // "1e999" overflows to infinity and fails there.
        if (!decimal || *end != '\0' || !whole_value(number)) {
            return refuse_value(problem, velmo::kinds::visible(given));
        }
        // A null `value` makes the call a pure check.
        if (value != nullptr) *value = number;
        return 0;
    });
}

int32_t velmocore_make_text(velmodata* record, const char* name, const uint8_t* text, size_t size,
                            velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        const std::string_view given = name == nullptr ? "" : name;
        if (check_name(given, problem) != 0 || check_text_size(size, problem) != 0) return 1;
        // With a null `text` the span is empty whatever `size` says, and the record gets no
        // payload.
        hand_over(
            velmo::Record::text(given, std::span<const uint8_t>(text, text == nullptr ? 0 : size)),
            record);
        return 0;
    });
}

int32_t velmocore_make_value(velmodata* record, const char* name, double value,
                             velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        const std::string_view given = name == nullptr ? "" : name;
        if (check_name(given, problem) != 0) return 1;
        if (!whole_value(value)) return refuse_value(problem, number_text(value));
        hand_over(velmo::Record::single_value(given, value), record);
        return 0;
    });
}

int32_t velmocore_parse_record(velmodata* record, const uint8_t* bytes, size_t size,
                               velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        velmo::Record parsed;
        // An empty string means success; anything else is the reason, and `parsed` is dropped
        // without touching `record`.
        const std::string why = velmo::records::take_record(
            std::span<const uint8_t>(bytes, bytes == nullptr ? 0 : size), parsed);
        if (!why.empty()) return fail(problem, VELMOCORE_FAILED, "not a record file: " + why);
        hand_over(std::move(parsed), record);
        return 0;
    });
}

int32_t velmocore_check_sendable(const velmodata* record, velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        // A null record is refused in the same words as one of unknown kind.
        if (record == nullptr || record->format == 0) {
            return refuse(problem, "a record of no known kind cannot be sent");
        }
        if (record->format == VELMO_FMT_END) {
            return refuse(problem, "an END record is not sent: a send ends with one of its own");
        }
        // A record with a block of its own goes out as it came, name and all.
        if (record->hlength > 0) return 0;
        return check_made_record(record, problem);
    });
}

// Frees the buffers and the records chained behind this one, but not the struct, which is the
// caller's. Zeroing it at the end leaves no dangling pointers, so a second call finds nothing to
// free.
void velmocore_record_clear(velmodata* record) {
    if (record == nullptr) return;
    std::free(record->name);
    std::free(record->password);
    std::free(record->data);
    velmo_list_free_all(static_cast<velmodata*>(record->next));
    *record = velmodata{};
}

// Returns the length needed whether or not it copied, so a call with a null `out` measures first.
// Nothing is copied in part: a 10-byte block with 20 bytes of payload returns 30, and a `size` of
// 29 leaves `out` untouched.
size_t velmocore_record_file_bytes(const velmodata* record, uint8_t* out, size_t size) {
    if (record == nullptr) return 0;
    const auto block = static_cast<std::size_t>(record->hlength);
    const std::size_t payload = record->data == nullptr ? 0 : record->length;
    if (out != nullptr && block + payload <= size) {
        std::memcpy(out, record->rawheader, block);
        if (payload > 0) std::memcpy(out + block, record->data, payload);
    }
    return block + payload;
}

} // extern "C"
