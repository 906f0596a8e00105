// SPDX-License-Identifier: MIT
// Header blocks: building them from record fields, classifying received
// ones from their first bytes, and translating them back into fields.
#include <cstdlib>
#include <cstring>

#include "velmo.h"
#include "wire.hpp"

namespace {

using namespace velmo::wire;

// The tag of a format or datatype, looked up while compiling.
consteval std::string_view format_tag(int32_t format) {
    for (const FormatTag& entry : kFormatTags) {
        if (entry.format == format) return entry.tag;
    }
    // A format missing from the table gives an empty tag, which put() copies as no bytes at all.
    return {};
}

consteval std::string_view datatype_tag(int32_t datatype) {
    for (const DatatypeTag& entry : kDatatypeTags) {
        if (entry.datatype == datatype) return entry.tag;
    }
    return {};
}

void put(uint8_t* block, std::size_t offset, std::string_view bytes) {
    std::memcpy(block + offset, bytes.data(), bytes.size());
}

template <std::size_t N> void put_all(uint8_t* block, const FixedBytes (&fixed)[N]) {
    for (const FixedBytes& entry : fixed) put(block, entry.offset, entry.bytes);
}

// Compares raw bytes, so a zero byte in the block does not end the comparison early.
bool starts_with(const uint8_t* block, std::size_t offset, std::string_view tag) {
    return std::memcmp(block + offset, tag.data(), tag.size()) == 0;
}

// At most eight characters of the name; no terminator. A NULL name is empty.
void put_name(uint8_t* block, const char* name) {
    if (name == nullptr) return;
    // A shorter name leaves the rest of the field at the kFill that velmo_hdr_generate() put
    // there, which translate_name() later drops.
    std::memcpy(block + kNameOffset, name, strnlen(name, kNameChars));
}

void put_size_field(uint8_t* block, uint32_t length) {
    // The field counts the payload plus two, high byte first. A length of 300 is stored as 302,
    // bytes 0x01 0x2E; 65533 is the largest length that fits in the two bytes.
    const uint32_t size = length + 2;
    block[kSizeFieldOffset] = static_cast<uint8_t>(size >> 8);
    block[kSizeFieldOffset + 1] = static_cast<uint8_t>(size);
}

void build_text(velmodata* d) {
    uint8_t* block = d->rawheader;
    put(block, 0, format_tag(VELMO_FMT_TXT));
    put(block, kDatatypeOffset, datatype_tag(VELMO_DT_PG));
    put_all(block, kTextFixed);
    put_size_field(block, d->length);
    put_name(block, d->name);
}

void build_value(velmodata* d) {
    uint8_t* block = d->rawheader;
    put(block, 0, format_tag(VELMO_FMT_VAL));
    put_all(block, kValueFixed);
    if (d->datatype == VELMO_DT_VM) {
        put(block, kDatatypeOffset, datatype_tag(VELMO_DT_VM));
        put_all(block, kValueVmFixed);
    } else {
        // The block is still completed with its name and check byte; only the status marks the
        // datatype as one that cannot be built.
        d->status = VELMO_ST_UNSUPPORTED;
    }
    put_name(block, d->name);
}

void build_end(velmodata* d) { put(d->rawheader, 0, format_tag(VELMO_FMT_END)); }

// The memory block is a copy of the payload's own header area; a payload too
// short to hold it is not read at all.
void build_memory(velmodata* d) {
    if (d->data == nullptr || d->length < kMemoryMinPayload) {
        d->status = VELMO_ST_UNSUPPORTED;
        return;
    }
    // The last byte is left out because velmo_hdr_generate() puts the check byte there. The fixed
    // bytes go in after the copy, so they win over what the payload holds at those offsets.
    std::memcpy(d->rawheader, d->data + kMemoryCopyFrom, kLongBlock - 1);
    put_all(d->rawheader, kMemoryFixed);
}

uint32_t size_field_length(const uint8_t* block) {
    // Inverse of put_size_field(): bytes 0x01 0x2E give 1 * 256 + 46 = 302, and so a length of
    // 300.
    const int32_t size = block[kSizeFieldOffset] * 256 + block[kSizeFieldOffset + 1];
    return static_cast<uint32_t>(size - 2); // a size below 2 wraps, as the peer's would
}

// Besides returning the length, this marks the record unstackable for the formats that need it.
// Fixed-size kinds ignore the size field and take their length from a constant.
uint32_t translated_length(velmodata* d) {
    const uint8_t* block = d->rawheader;
    switch (d->format) {
    case VELMO_FMT_MEM:
        d->unstackable = 1;
        return d->datatype == VELMO_DT_BUTYPEA02 ? kBackupPayload : size_field_length(block);
    case VELMO_FMT_DD:
        d->unstackable = 1;
        return kScreenPayload;
    case VELMO_FMT_DC:
        d->unstackable = 1;
        return kColourScreenPayload;
    case VELMO_FMT_TXT:
        if (d->datatype != VELMO_DT_P) return size_field_length(block);
        if (block[1] == kShortProgramZ) return kShortProgramZPayload;
        // This short block has a one-byte size where others hold the datatype, again counting two
        // more than the payload: 0x20 means 30 bytes.
        return static_cast<uint32_t>(int32_t{block[kDatatypeOffset]} - 2);
    case VELMO_FMT_REQ:
    case VELMO_FMT_END:
        d->unstackable = 1;
        return 0;
    case VELMO_FMT_VAL:
        if (d->datatype == VELMO_DT_VM) return kValuePayload;
        // Two bytes for each unit counted in bytes 7 and 9: counts of 3 and 4 give 14.
        if (d->datatype == VELMO_DT_MT) return 2u * (block[7] + block[9]);
        return size_field_length(block);
    default:
        return size_field_length(block);
    }
}

// Up to eight name characters, plus bytes 0 and 1 for the 'P' block.
constexpr std::size_t kMaxNameChars = kNameChars + 2;

void translate_name(velmodata* d) {
    // The zeroed extra byte terminates the name however many characters are stored. The buffer
    // belongs to the record and is released with std::free, as velmo_list_free_all() does.
    char* name = static_cast<char*>(std::calloc(kMaxNameChars + 1, 1));
    d->name = name;
    if (name == nullptr) {
        d->status = VELMO_ST_NO_MEMORY;
        return;
    }
    std::size_t n = 0;
    for (std::size_t i = kNameOffset; i < kNameOffset + kNameChars; ++i) {
        const uint8_t c = d->rawheader[i];
        // Fill and zero bytes are skipped wherever they stand, not just at the end, so the
        // characters around a gap close up.
        if (c != kFill && c != 0x00) name[n++] = static_cast<char>(c);
    }
    if (d->datatype == VELMO_DT_P) {
        // A zero in byte 0 ends the loop, so byte 1 is then not looked at either.
        for (std::size_t i = 0; i < 2 && d->rawheader[i] != 0x00; ++i) {
            name[n++] = static_cast<char>(d->rawheader[i]);
        }
    }
}

} // namespace

extern "C" {

void velmo_hdr_generate(velmodata* d) {
    if (d == nullptr) return;
    // The fill comes first because the builders write only the bytes they know; whatever they
    // leave must already hold kFill.
    std::memset(d->rawheader, kFill, sizeof d->rawheader);
    d->hlength = kLongBlock;
    switch (d->format) {
    case VELMO_FMT_MEM:
        build_memory(d);
        break;
    case VELMO_FMT_TXT:
        build_text(d);
        break;
    case VELMO_FMT_VAL:
        build_value(d);
        break;
    case VELMO_FMT_END:
        build_end(d);
        break;
    default:
        d->status = VELMO_ST_UNSUPPORTED;
        break;
    }
    // The check byte covers everything before it, so it is computed last, after the builder has
    // finished the block.
    const std::size_t body = static_cast<std::size_t>(d->hlength) - 1;
    d->rawheader[body] = check_byte({d->rawheader, body});
}

// velmo_receive_header() calls this in the middle of its byte loop, which asks for hlength again
// on every pass; the value set here therefore decides how many more bytes are read.
void velmo_hdr_get_format(velmodata* d) {
    if (d == nullptr) return;
    const uint8_t* block = d->rawheader;
    d->hlength = kLongBlock;
    // The loop does not stop at a match, so when several tags fit, the last one in the table wins
    // and table order matters. With no match, format keeps its earlier value and the block counts
    // as long.
    for (const FormatTag& entry : kFormatTags) {
        if (starts_with(block, 0, entry.tag)) {
            d->format = entry.format;
            d->hlength = entry.block_length;
        }
    }
    for (const DatatypeTag& entry : kDatatypeTags) {
        if (starts_with(block, kDatatypeOffset, entry.tag)) d->datatype = entry.datatype;
    }
    // The special cases run after both tables so that they can override what the tables found.
    if (starts_with(block, 0, kBackupTag)) {
        d->format = VELMO_FMT_MEM;
        d->datatype = VELMO_DT_BUTYPEA02;
        d->hlength = kShortBlock;
    }
    // A block that also carries the full end tag keeps the table's result and is not cut to the
    // short size.
    if (starts_with(block, 0, kShortEndTag) && !starts_with(block, 0, format_tag(VELMO_FMT_END))) {
        d->format = VELMO_FMT_EN;
        d->hlength = kShortBlock;
    }
    if (block[0] == kShortProgramMark && block[2] == 0x00 && block[3] == 0x00) {
        d->format = VELMO_FMT_TXT;
        d->datatype = VELMO_DT_P;
        d->hlength = kShortBlock;
    }
}

void velmo_hdr_translate(velmodata* d) {
    if (d == nullptr) return;
    // Relies on the format and datatype set by velmo_hdr_get_format(). The length is set even if
    // allocating the name then fails.
    d->length = translated_length(d);
    translate_name(d);
}

} // extern "C"
