// The browser module's boundary: the functions velmo.js calls. Transfers run
// the library's own handshake, send and receive over the browser line; record
// blocks are built, classified and translated by the library; failures are
// told in the tool's words and the trace in the tool's decoder's events.
//
// One transfer runs at a time, so the module keeps the record it works on,
// and the bytes and text it hands back, in a few variables of its own; what a
// function returns stays valid until the next call.
#include <emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hw/decoder.hpp"
#include "kinds.hpp"
#include "messages.hpp"
#include "trace.hpp"
#include "velmo.h"
#include "wire.hpp"

// The record in transfer after each byte (its name a NUL-terminated byte
// string, or 0 while it has none); 1 from the page cancels.
EM_JS(int, js_progress,
      (int status, int transmitted, int hlength, unsigned length, const char* name),
      { return Module.line.progress(status, transmitted, hlength, length >>> 0, name); });
// The device asks whether to replace its record of this name (a
// NUL-terminated byte string); 1 replaces it.
EM_ASYNC_JS(int, js_confirm, (const char* name), { return await Module.line.confirm(name); });
// A byte on the line and the events it completes, one per line (0: none).
EM_JS(void, js_traced, (int from_device, int byte, const char* events),
      { Module.line.traced(from_device, byte, events); });

namespace velmo::web {

namespace {

namespace wire = velmo::wire;
using Bytes = std::vector<uint8_t>;

hw::Decoder g_decoder;
std::string g_events;

// A receive session keeps one record from the handshake on, as the library
// expects (fields the next block does not set keep their values); what the
// page is told of a record comes from its own block, read afresh, as the
// tool reads a record it keeps.
velmodata g_session{};
velmodata g_record{}; // the record a parse, a make or a receive left
Bytes g_file;         // its record file: the header block, then the payload
std::string g_text;

void release_blocks(velmodata& d) {
    std::free(d.name);
    std::free(d.data);
    d.name = nullptr;
    d.data = nullptr;
}

void start_afresh(velmodata& d, int32_t interactive = 0) {
    release_blocks(d);
    d = velmodata{};
    d.interactive = interactive;
}

const char* text(std::string value) {
    g_text = std::move(value);
    return g_text.c_str();
}

std::string name_of(const velmodata& d) { return d.name != nullptr ? d.name : ""; }

// ---- Record files ----------------------------------------------------------

// Classifies and translates the block at the start of `bytes` into g_record
// and checks that exactly its payload follows; the reason in g_text when the
// bytes are no record file.
bool parse(const uint8_t* bytes, uint32_t size) {
    start_afresh(g_record);
    const auto classified_from = static_cast<uint32_t>(wire::kClassifyAtIndex) + 1;
    if (size < classified_from) {
        text("too short to hold a header block (" + std::to_string(size) + " bytes)");
        return false;
    }
    std::fill(std::begin(g_record.rawheader), std::end(g_record.rawheader), wire::kFill);
    std::copy_n(bytes, classified_from, g_record.rawheader);
    velmo_hdr_get_format(&g_record);
    if (g_record.format == 0) {
        text("its header block matches no kind of record");
        return false;
    }
    const auto hlength = static_cast<uint32_t>(g_record.hlength);
    if (size < hlength) {
        text("shorter than its header block (" + std::to_string(size) + " of " +
             std::to_string(hlength) + " bytes)");
        return false;
    }
    std::copy_n(bytes, hlength, g_record.rawheader);
    velmo_hdr_translate(&g_record);
    if (size - hlength != g_record.length) {
        text("its header block announces " + std::to_string(g_record.length) +
             " payload bytes but " + std::to_string(size - hlength) + " follow");
        return false;
    }
    g_file.assign(bytes, bytes + size);
    return true;
}

// The record file of `d` as it stands.
Bytes file_of(const velmodata& d) {
    const auto hlength = static_cast<std::size_t>(d.hlength);
    Bytes file(d.rawheader, d.rawheader + hlength);
    if (d.data != nullptr) file.insert(file.end(), d.data, d.data + d.length);
    return file;
}

std::span<const uint8_t> payload_of_file() {
    const auto hlength = static_cast<std::size_t>(g_record.hlength);
    return std::span<const uint8_t>(g_file).subspan(std::min(hlength, g_file.size()));
}

bool keeps_in_file_name(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The name the tool gives a record file: the name with other bytes as %XX
// ("record" when it is empty), a dot and the kind's extension.
std::string record_file_name(const velmodata& d) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string safe;
    for (const char ch : name_of(d)) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps_in_file_name(c)) {
            safe += ch;
        } else {
            safe += '%';
            safe += kDigits[c >> 4];
            safe += kDigits[c & 15];
        }
    }
    if (safe.empty()) safe = "record";
    return safe + "." + kinds::file_extension(d.format, d.datatype);
}

// ---- Sending -----------------------------------------------------------------

// A record goes out with its own header block: the library builds a block
// whose first byte is the record's first byte (a memory block copies its
// bytes from the payload, so any first byte can be had) and, once that byte
// is out, the status callback puts the record's own block, payload, length
// and check byte in place; the library reads them afresh on every byte.
struct Outgoing {
    Bytes block;
    Bytes payload;
    Bytes lead;
    std::string name;
    bool own_block_due = false;
    bool declined = false;
};
Outgoing g_out;

void put_own_block(velmodata* d) {
    std::fill(std::begin(d->rawheader), std::end(d->rawheader), wire::kFill);
    std::copy(g_out.block.begin(), g_out.block.end(), d->rawheader);
    d->hlength = static_cast<int32_t>(g_out.block.size());
    d->format = g_record.format;
    d->datatype = g_record.datatype;
    d->data = g_out.payload.empty() ? nullptr : g_out.payload.data();
    d->length = static_cast<uint32_t>(g_out.payload.size());
    d->crc = wire::check_byte(g_out.payload);
    g_out.own_block_due = false;
}

int32_t on_status(velmodata* d) {
    if (d->status == VELMO_ST_CONFIRM) {
        const int32_t replace = js_confirm(d->name != nullptr ? d->name : "") == 1 ? 1 : 0;
        g_out.declined = replace == 0;
        return replace;
    }
    if (g_out.own_block_due && d->status == VELMO_ST_SENDING_HEADER) put_own_block(d);
    return js_progress(d->status, d->transmitted, d->hlength, d->length, d->name) != 0 ? 1 : 0;
}

bool generated_block_matches(velmodata d) {
    velmo_hdr_generate(&d);
    return static_cast<std::size_t>(d.hlength) == g_out.block.size() &&
           std::equal(g_out.block.begin(), g_out.block.end(), d.rawheader);
}

// Sends the record that parse() left in g_record and g_file.
int32_t send_parsed(int32_t interactive) {
    const std::span<const uint8_t> payload = payload_of_file();
    g_out = Outgoing{};
    g_out.block.assign(g_file.begin(), g_file.end() - static_cast<std::ptrdiff_t>(payload.size()));
    g_out.payload.assign(payload.begin(), payload.end());
    g_out.name = name_of(g_record);
    velmodata d{};
    d.format = g_record.format;
    d.datatype = g_record.datatype;
    d.interactive = interactive;
    d.name = g_out.name.data();
    d.length = static_cast<uint32_t>(g_out.payload.size());
    d.data = g_out.payload.empty() ? nullptr : g_out.payload.data();
    if (!generated_block_matches(d)) {
        g_out.lead.assign(wire::kMemoryMinPayload, wire::kFill);
        g_out.lead[wire::kMemoryCopyFrom] = g_out.block.at(0);
        g_out.own_block_due = true;
        d.format = VELMO_FMT_MEM;
        d.data = g_out.lead.data();
        d.length = static_cast<uint32_t>(g_out.lead.size());
    }
    velmo_send(1, &d, on_status);
    return d.status;
}

} // namespace

void trace_byte(hw::Side from, uint8_t byte) {
    g_events.clear();
    for (const std::string& event : g_decoder.feed(from, byte)) {
        g_events += event;
        g_events += '\n';
    }
    js_traced(from == hw::Side::Device ? 1 : 0, byte,
              g_events.empty() ? nullptr : g_events.c_str());
}

} // namespace velmo::web

using namespace velmo::web;

extern "C" {

// ---- Record files: 1 when `bytes` are one record, else 0 with the reason in
// web_text(); the record's fields through the accessors below.

EMSCRIPTEN_KEEPALIVE int32_t web_parse(const uint8_t* bytes, uint32_t size) {
    return parse(bytes, size) ? 1 : 0;
}

// A text record of datatype PG named `name`, as the library builds it.
EMSCRIPTEN_KEEPALIVE void web_make_text(const char* name, const uint8_t* bytes, uint32_t size) {
    start_afresh(g_record);
    g_record.format = VELMO_FMT_TXT;
    g_record.datatype = VELMO_DT_PG;
    g_record.name = strdup(name);
    g_record.length = size;
    velmo_hdr_generate(&g_record);
    g_file.assign(g_record.rawheader, g_record.rawheader + g_record.hlength);
    g_file.insert(g_file.end(), bytes, bytes + size);
}

// A single value (datatype VM) named `name`; 0 when the library takes no
// such value.
EMSCRIPTEN_KEEPALIVE int32_t web_make_value(const char* name, double value) {
    start_afresh(g_record, 1);
    g_record.format = VELMO_FMT_VAL;
    g_record.datatype = VELMO_DT_VM;
    g_record.name = strdup(name);
    velmo_data_generate(&g_record, &value);
    if (g_record.data == nullptr) return 0;
    velmo_hdr_generate(&g_record);
    g_file = file_of(g_record);
    return 1;
}

EMSCRIPTEN_KEEPALIVE int32_t web_is_single_value() {
    return g_record.format == VELMO_FMT_VAL && g_record.datatype == VELMO_DT_VM ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int32_t web_is_request() { return g_record.format == VELMO_FMT_REQ ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int32_t web_is_end() { return g_record.format == VELMO_FMT_END ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t web_length() { return g_record.length; }
EMSCRIPTEN_KEEPALIVE const char* web_name() {
    return g_record.name != nullptr ? g_record.name : "";
}
EMSCRIPTEN_KEEPALIVE const char* web_kind() {
    return text(velmo::kinds::kind_label(g_record.format, g_record.datatype));
}
EMSCRIPTEN_KEEPALIVE const char* web_file_name() { return text(record_file_name(g_record)); }
EMSCRIPTEN_KEEPALIVE const uint8_t* web_file() { return g_file.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t web_file_size() { return static_cast<uint32_t>(g_file.size()); }
EMSCRIPTEN_KEEPALIVE const char* web_text() { return g_text.c_str(); }

// The number a single value holds, read as an interactive session reads it;
// -1 for any other record.
EMSCRIPTEN_KEEPALIVE double web_value() {
    velmodata d = g_record;
    const Bytes payload(payload_of_file().begin(), payload_of_file().end());
    d.interactive = 1;
    d.data = const_cast<uint8_t*>(payload.data());
    d.length = static_cast<uint32_t>(payload.size());
    return payload.empty() ? -1.0 : velmo_data_get_double_value(&d);
}

// Whether the received payload's check byte is the one its bytes need.
EMSCRIPTEN_KEEPALIVE int32_t web_check_matches() {
    const std::span<const uint8_t> payload = payload_of_file();
    return payload.empty() || velmo::wire::check_byte(payload) == g_session.crc ? 1 : 0;
}

// ---- Transfers: each returns the status the library left, 0 after a
// handshake that succeeded.

EMSCRIPTEN_KEEPALIVE void web_trace_restart() { g_decoder.reset(); }

EMSCRIPTEN_KEEPALIVE int32_t web_handshake_send(int32_t interactive) {
    velmodata d{};
    d.interactive = interactive;
    return velmo_handshake_send(1, &d) == 0 ? 0 : d.status;
}

// Sends the record file `bytes`, its own header block as it is.
EMSCRIPTEN_KEEPALIVE int32_t web_send(const uint8_t* bytes, uint32_t size, int32_t interactive) {
    if (!parse(bytes, size)) return VELMO_ST_UNSUPPORTED;
    return send_parsed(interactive);
}

// Whether the last send ended because the page declined to replace the
// device's record.
EMSCRIPTEN_KEEPALIVE int32_t web_declined() { return g_out.declined ? 1 : 0; }

EMSCRIPTEN_KEEPALIVE int32_t web_send_end() {
    g_out = Outgoing{};
    velmodata d{};
    d.format = VELMO_FMT_END;
    velmo_send(1, &d, on_status);
    return d.status;
}

EMSCRIPTEN_KEEPALIVE int32_t web_handshake_receive() {
    start_afresh(g_session);
    return velmo_handshake_receive(1, &g_session) == 0 ? 0 : g_session.status;
}

// Receives the next record; once the status is VELMO_ST_DONE the accessors
// tell of it. Its name, or the name as far as it came, through
// web_receiving_name().
EMSCRIPTEN_KEEPALIVE int32_t web_receive() {
    release_blocks(g_session);
    g_out = Outgoing{};
    velmo_receive(1, &g_session, on_status);
    if (g_session.status != VELMO_ST_DONE) return g_session.status;
    const Bytes file = file_of(g_session);
    if (!parse(file.data(), static_cast<uint32_t>(file.size()))) return VELMO_ST_PROTOCOL_ERROR;
    return VELMO_ST_DONE;
}

EMSCRIPTEN_KEEPALIVE const char* web_receiving_name() { return text(name_of(g_session)); }

// ---- The tool's words for a failure. `receiving` is 1 on the receiving
// side, `timeout` the line time-out in tenths of a second.

EMSCRIPTEN_KEEPALIVE const char* web_status_message(int32_t status, int32_t receiving,
                                                    const char* name, uint32_t timeout) {
    const auto direction =
        receiving != 0 ? velmo::tool::Direction::Receive : velmo::tool::Direction::Send;
    return text(velmo::tool::status_message(status, direction, name, timeout));
}

EMSCRIPTEN_KEEPALIVE const char* web_handshake_message(int32_t status, int32_t receiving,
                                                       uint32_t timeout) {
    const auto direction =
        receiving != 0 ? velmo::tool::Direction::Receive : velmo::tool::Direction::Send;
    return text(velmo::tool::handshake_message(status, direction, timeout));
}

} // extern "C"
