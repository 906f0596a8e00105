// SPDX-License-Identifier: MIT
// Names as people see them, and the names of record files.
#include "internal.hpp"
#include "kinds.hpp"
#include "record_bytes.hpp"

using namespace velmo::core;

extern "C" {

// Hands display text and file names out through the caller's buffer. Each call returns the whole
// text's length, so a result of `size` or more means it was cut: five characters need a `size` of
// 6. A null `out` only measures.
size_t velmocore_visible(const char* text, size_t length, char* out, size_t size) {
    return handed_text(out, size, [&] {
        return text == nullptr ? std::string() : velmo::kinds::visible({text, length});
    });
}

size_t velmocore_shown_name(const char* name, char* out, size_t size) {
    return handed_text(out, size, [&] { return shown(name); });
}

size_t velmocore_kind_label(int32_t format, int32_t datatype, char* out, size_t size) {
    return handed_text(out, size, [&] { return velmo::kinds::kind_label(format, datatype); });
}

size_t velmocore_file_name(const velmodata* record, char* out, size_t size) {
    return handed_text(out, size, [&] {
        if (record == nullptr) return std::string();
        // The view takes a non-const pointer, hence the cast.
        return velmo::records::record_file_name(velmo::RecordView(const_cast<velmodata*>(record)));
    });
}

} // extern "C"
