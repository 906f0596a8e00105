// SPDX-License-Identifier: MIT
// What a received record looks like to a script.
#include "transfer_output.hpp"

#include "json.hpp"
#include "kinds.hpp"
#include "velmo-core.h"

namespace velmo::tool {

namespace {

// The core writes its word into a local buffer, which must hold the word and its ending NUL in 16
// bytes; the return copies it into a string before the buffer goes.
std::string header_word(RecordView r) {
    char word[16];
    velmocore_header_check(r.get(), word, sizeof word);
    return word;
}

} // namespace

std::string sent_json(RecordView r, bool replaced) {
    // The braces around the length allow only a widening that loses nothing.
    return json::object({{"name", std::string(r.name())},
                         {"kind", kinds::kind_label(r.format(), r.datatype())},
                         {"length", int64_t{r.length()}},
                         {"sent", replaced}});
}

std::string received_json(RecordView r, const std::optional<std::filesystem::path>& file,
                          std::string_view check) {
    const std::optional<double> value = r.value();
    // `check` is the caller's word, while `header` is worked out here from the record. A missing
    // file or value becomes null, so both keys are present in every object.
    return json::object({{"name", std::string(r.name())},
                         {"kind", kinds::kind_label(r.format(), r.datatype())},
                         {"length", int64_t{r.length()}},
                         {"file", file ? json::Value(file->string()) : json::Value(nullptr)},
                         {"check", std::string(check)},
                         {"header", header_word(r)},
                         {"value", value ? json::Value(*value) : json::Value(nullptr)}});
}

} // namespace velmo::tool
