// SPDX-License-Identifier: MIT
// The part of clang's profile runtime that the coverage build of the page's
// module needs (Emscripten ships none): the instrumented code registers each
// function's record and the names at start-up, and web_profile() writes
// them with the counters as a raw profile (format version 8, 32-bit
// pointers) that llvm-profdata reads. Each instance of the module hands a
// reader of it to the page, in globalThis.__velmoWasmProfiles, where the test
// rig collects it before the page closes.
#include <emscripten.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// One function's record, as clang lays it out for a 32-bit target.
struct ProfileData {
    uint64_t name_ref;
    uint64_t function_hash;
    int32_t relative_counters; // from this record to its counters
    uint32_t function_pointer;
    uint32_t values;
    uint32_t counter_count;
    uint16_t value_sites[2];
};
static_assert(sizeof(ProfileData) == 40);

struct RawHeader {
    uint64_t magic;
    uint64_t version;
    uint64_t binary_ids_size;
    uint64_t data_size;
    uint64_t padding_before_counters;
    uint64_t counters_size;
    uint64_t padding_after_counters;
    uint64_t names_size;
    uint64_t counters_delta;
    uint64_t names_delta;
    uint64_t value_kind_last;
};

constexpr uint64_t kMagic32 = uint64_t{255} << 56 | uint64_t{'l'} << 48 | uint64_t{'p'} << 40 |
                              uint64_t{'r'} << 32 | uint64_t{'o'} << 24 | uint64_t{'f'} << 16 |
                              uint64_t{'R'} << 8 | 129;
constexpr uint64_t kRawVersion = 8;
// The last kind of value profile clang knows (memory operation sizes); none is written.
constexpr uint64_t kValueKindLast = 1;

std::vector<const ProfileData*>& records() {
    static std::vector<const ProfileData*> all;
    return all;
}
std::vector<uint8_t>& names() {
    static std::vector<uint8_t> all;
    return all;
}

template <typename T> void append(std::vector<uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

const uint64_t* counters_of(const ProfileData* record) {
    return reinterpret_cast<const uint64_t*>(reinterpret_cast<uintptr_t>(record) +
                                             record->relative_counters);
}

size_t counter_total() {
    size_t total = 0;
    for (const auto* record : records()) total += record->counter_count;
    return total;
}

std::vector<uint8_t>& profile() {
    static std::vector<uint8_t> bytes;
    return bytes;
}

RawHeader raw_header() {
    RawHeader header{};
    header.magic = kMagic32;
    header.version = kRawVersion;
    header.data_size = records().size();
    header.counters_size = counter_total();
    header.names_size = names().size();
    header.counters_delta = records().size() * sizeof(ProfileData);
    header.value_kind_last = kValueKindLast;
    return header;
}

EM_JS(void, js_offer_profile, (), {
    if (!globalThis.__velmoWasmProfiles) globalThis.__velmoWasmProfiles = [];
    globalThis.__velmoWasmProfiles.push(function() {
        const size = _web_profile();
        const start = _web_profile_bytes();
        return HEAPU8.slice(start, start + size);
    });
});

} // namespace

extern "C" {

// The instrumented code links to this symbol to pull the runtime in.
int __llvm_profile_runtime = 0;

void __llvm_profile_register_function(void* record) {
    if (records().empty()) js_offer_profile();
    records().push_back(static_cast<const ProfileData*>(record));
}

void __llvm_profile_register_names_function(void* bytes, uint64_t size) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    names().insert(names().end(), begin, begin + size);
}

EMSCRIPTEN_KEEPALIVE const uint8_t* web_profile_bytes() { return profile().data(); }

// Writes the raw profile of the counters as they are now into
// web_profile_bytes(); returns its size.
EMSCRIPTEN_KEEPALIVE uint32_t web_profile() {
    auto& out = profile();
    out.clear();
    append(out, raw_header());
    // Each record's offset to its counters is counted from where the record
    // lies in the profile: the counters follow all records, in their order.
    const auto& all = records();
    size_t counters_at = all.size() * sizeof(ProfileData);
    for (size_t i = 0; i < all.size(); ++i) {
        ProfileData copy = *all[i];
        copy.relative_counters = static_cast<int32_t>(counters_at - i * sizeof(ProfileData));
        copy.function_pointer = 0;
        copy.values = 0;
        append(out, copy);
        counters_at += copy.counter_count * sizeof(uint64_t);
    }
    for (const auto* record : all) {
        const uint64_t* counters = counters_of(record);
        for (uint32_t c = 0; c < record->counter_count; ++c) append(out, counters[c]);
    }
    out.insert(out.end(), names().begin(), names().end());
    out.insert(out.end(), (8 - names().size() % 8) % 8, 0);
    return static_cast<uint32_t>(out.size());
}
}
