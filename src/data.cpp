// SPDX-License-Identifier: MIT
// The single-value payload and record chains.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "velmo.h"
#include "wire.hpp"

namespace {

// Layout of the 14-byte payload of an interactive value record.
constexpr uint8_t kValueLead[] = {0x00, 0x01, 0x00, 0x01}; // bytes 0-3
constexpr std::size_t kTensByte = 4;
constexpr std::size_t kUnitsByte = 5;          // units in the upper four bits
constexpr uint8_t kValueTail[] = {0x01, 0x01}; // bytes 12-13
constexpr std::size_t kValueTailOffset = 12;
constexpr std::size_t kValueBuffer = velmo::wire::kValuePayload + 1; // one zero byte after
constexpr uint32_t kMinReadable = kUnitsByte + 1;

// Conversion to a 32-bit unsigned integer: toward zero, 0 for negative
// values and NaN, saturated at 2^32 - 1.
uint32_t truncate_u32(double v) {
    // The test is negated because NaN compares false with everything: it returns here too and
    // never reaches the cast, which is undefined for values out of range.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967296.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

bool is_value_record(const velmodata* d) {
    return d->datatype == VELMO_DT_VM && d->interactive == 1;
}

void refuse_value(velmodata* d) {
    d->status = VELMO_ST_UNSUPPORTED;
    d->data = static_cast<uint8_t*>(std::calloc(1, 1));
}

void pack_value(uint8_t* payload, double value) {
    std::memcpy(payload, kValueLead, sizeof kValueLead);
    // Tens fill a whole byte and the rest is kept in sixteenths, so the units land in the upper
    // four bits. For 23.5, tens is 2 and 3.5 * 16 gives 56 (0x38); velmo_data_get_double_value()
    // reads back 2 * 10 + 3 = 23, without the fraction.
    const uint8_t tens = static_cast<uint8_t>(truncate_u32(value / 10.0));
    payload[kTensByte] = tens;
    payload[kUnitsByte] = static_cast<uint8_t>(truncate_u32((value - 10.0 * tens) * 16.0));
    std::memcpy(payload + kValueTailOffset, kValueTail, sizeof kValueTail);
}

} // namespace

extern "C" {

void velmo_data_generate(velmodata* d, const double* insert_data) {
    if (d == nullptr) return;
    if (d->format != VELMO_FMT_VAL || !is_value_record(d)) {
        refuse_value(d);
        return;
    }
    if (insert_data == nullptr) {
        d->status = VELMO_ST_UNSUPPORTED;
        return;
    }
    double value;
    std::memcpy(&value, insert_data, sizeof value);
    // Zeroed memory supplies the bytes pack_value() leaves alone: 6 to 11, and the extra one at
    // the end.
    uint8_t* payload = static_cast<uint8_t*>(std::calloc(kValueBuffer, 1));
    d->data = payload;
    if (payload == nullptr) return;
    d->length = velmo::wire::kValuePayload;
    pack_value(payload, value);
}

double velmo_data_get_double_value(const velmodata* d) {
    // Both stored bytes are unsigned, so a decoded value cannot be negative and -1.0 stays
    // distinct from it.
    if (d == nullptr || !is_value_record(d)) return -1.0;
    if (d->data == nullptr || d->length < kMinReadable) return -1.0;
    return d->data[kTensByte] * 10.0 + (d->data[kUnitsByte] >> 4);
}

void velmo_list_append(velmodata* list, velmodata* d) {
    if (list == nullptr) return;
    while (list->next != nullptr) list = static_cast<velmodata*>(list->next);
    // `d` keeps its own next, so a whole chain can be appended at once.
    list->next = d;
}

void velmo_list_free_all(velmodata* list) {
    while (list != nullptr) {
        // The head is released too, so each node and its three buffers must come from the malloc
        // family; null buffers are fine.
        std::free(list->name);
        std::free(list->password);
        std::free(list->data);
        // The link lives inside the node, so it is read before the node is freed.
        velmodata* next = static_cast<velmodata*>(list->next);
        std::free(list);
        list = next;
    }
}

} // extern "C"
