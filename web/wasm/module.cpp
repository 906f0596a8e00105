// The browser module's boundary: the functions velmo.js calls. Transfers run
// the library's handshake, send and receive over the browser line through
// velmo::Line, as the tool runs them; record blocks are built, classified and
// translated by the library; failures are told in the tool's words and the
// trace in the tool's decoder's events.
//
// One transfer runs at a time, so the module keeps the record it works on,
// and the bytes and text it hands back, in a few variables of its own; what a
// function returns stays valid until the next call.
#include <emscripten.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "hardware/failure.hpp"
#include "kinds.hpp"
#include "live_trace.hpp"
#include "messages.hpp"
#include "record_bytes.hpp"
#include "trace/decoder.hpp"
#include "velmo.hpp"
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

// The line has no descriptor in the browser; the browser line ignores it.
constexpr int32_t kBrowserLine = 0;

velmo::trace::Decoder g_decoder;
std::string g_events;

velmo::Line g_line(kBrowserLine);
// The record a parse, a make or a receive left; a receive session keeps
// receiving into it, as the tool does.
velmo::Record g_record;
Bytes g_file; // its record file: the header block, then the payload
std::string g_text;
bool g_declined = false;

const char* text(std::string value) {
    g_text = std::move(value);
    return g_text.c_str();
}

Bytes file_of(velmo::RecordView r) {
    Bytes file(r.rawheader().begin(), r.rawheader().end());
    file.insert(file.end(), r.payload().begin(), r.payload().end());
    return file;
}

// ---- Record files ----------------------------------------------------------

// The record that `bytes` hold (a header block, then its payload) in
// g_record, classified and translated by the library as the tool reads a
// record file; false with the reason in g_text when they are not exactly one
// record.
bool parse(const uint8_t* bytes, uint32_t size) {
    g_record = velmo::Record();
    const std::string why = velmo::records::take_record({bytes, size}, g_record);
    if (!why.empty()) {
        text(why);
        return false;
    }
    g_file.assign(bytes, bytes + size);
    return true;
}

// ---- Transfers ---------------------------------------------------------------

// The status callable of every transfer: progress and cancelling through the
// page, and the device's question whether to replace a record.
bool following(velmo::RecordView r) {
    velmodata* d = r.get();
    if (r.status() == velmo::Status::confirm) {
        const bool replace = js_confirm(d->name != nullptr ? d->name : "") == 1;
        g_declined = !replace;
        return replace;
    }
    return js_progress(d->status, d->transmitted, d->hlength, d->length, d->name) != 0;
}

int32_t status_of(const velmo::Result<void>& result) {
    return result ? VELMO_ST_DONE : static_cast<int32_t>(result.error());
}

tool::Direction direction_of(int32_t receiving) {
    return receiving != 0 ? tool::Direction::Receive : tool::Direction::Send;
}

} // namespace

void trace_byte(velmo::trace::Side from, uint8_t byte) {
    g_events.clear();
    for (const std::string& event : g_decoder.feed(from, byte)) {
        g_events += event;
        g_events += '\n';
    }
    js_traced(from == velmo::trace::Side::Device ? 1 : 0, byte,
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

// A text record named `name`, as the library builds it.
EMSCRIPTEN_KEEPALIVE void web_make_text(const char* name, const uint8_t* bytes, uint32_t size) {
    g_record = velmo::Record::text(name, {bytes, size});
    velmo_hdr_generate(g_record.get());
    g_file = file_of(g_record);
}

// A single value (datatype VM) named `name`, as the library builds it.
EMSCRIPTEN_KEEPALIVE void web_make_value(const char* name, double value) {
    g_record = velmo::Record::single_value(name, value);
    velmo_hdr_generate(g_record.get());
    g_file = file_of(g_record);
}

EMSCRIPTEN_KEEPALIVE int32_t web_is_single_value() {
    return g_record.format() == VELMO_FMT_VAL && g_record.datatype() == VELMO_DT_VM ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int32_t web_is_request() { return g_record.format() == VELMO_FMT_REQ ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int32_t web_is_end() { return g_record.format() == VELMO_FMT_END ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t web_length() {
    return static_cast<uint32_t>(g_record.payload().size());
}
EMSCRIPTEN_KEEPALIVE const char* web_name() { return text(std::string(g_record.name())); }
EMSCRIPTEN_KEEPALIVE const char* web_kind() {
    return text(velmo::kinds::kind_label(g_record.format(), g_record.datatype()));
}
EMSCRIPTEN_KEEPALIVE const char* web_file_name() {
    return text(velmo::records::record_file_name(g_record));
}
EMSCRIPTEN_KEEPALIVE const uint8_t* web_file() { return g_file.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t web_file_size() { return static_cast<uint32_t>(g_file.size()); }
EMSCRIPTEN_KEEPALIVE const char* web_text() { return g_text.c_str(); }

// The number a single value holds, read as an interactive session reads it;
// -1 for any other record.
EMSCRIPTEN_KEEPALIVE double web_value() {
    const bool interactive = g_record.interactive();
    g_record.set_interactive(true);
    const std::optional<double> value = g_record.value();
    g_record.set_interactive(interactive);
    return value.value_or(-1.0);
}

// Whether the record's check byte is the one its payload needs.
EMSCRIPTEN_KEEPALIVE int32_t web_check_matches() {
    return g_record.payload().empty() ||
                   velmo::payload_check_byte(g_record.payload()) == g_record.crc()
               ? 1
               : 0;
}

// ---- Transfers: each returns the status the library left, VELMO_ST_DONE
// for a handshake or a record that went through.

EMSCRIPTEN_KEEPALIVE void web_trace_restart() { g_decoder.reset(); }

EMSCRIPTEN_KEEPALIVE int32_t web_handshake_send(int32_t interactive) {
    return status_of(
        g_line.handshake_send(interactive != 0 ? velmo::Mode::interactive : velmo::Mode::normal));
}

// Sends the record file `bytes` with its own header block, as the tool sends
// a record file; 0 with the reason in web_text() when they are no record.
EMSCRIPTEN_KEEPALIVE int32_t web_send(const uint8_t* bytes, uint32_t size) {
    if (!parse(bytes, size)) return 0;
    g_declined = false;
    return status_of(g_line.send_block(g_record, following));
}

// Whether the last send ended because the page declined to replace the
// device's record.
EMSCRIPTEN_KEEPALIVE int32_t web_declined() { return g_declined ? 1 : 0; }

EMSCRIPTEN_KEEPALIVE int32_t web_send_end() {
    velmo::Record end;
    end.set_format(VELMO_FMT_END);
    return status_of(g_line.send(end, following));
}

EMSCRIPTEN_KEEPALIVE int32_t web_handshake_receive() {
    const velmo::Result<velmo::Mode> opened = g_line.handshake_receive();
    return opened ? VELMO_ST_DONE : static_cast<int32_t>(opened.error());
}

// Receives the next record; the accessors tell of it, or of as much of it as
// came when the status is not VELMO_ST_DONE.
EMSCRIPTEN_KEEPALIVE int32_t web_receive() {
    const int32_t status = status_of(g_line.receive(g_record, following));
    g_file = file_of(g_record);
    return status;
}

// Whether the record received is of a kind the library knows.
EMSCRIPTEN_KEEPALIVE int32_t web_is_known() { return g_record.format() != 0 ? 1 : 0; }

// ---- The tool's words. `receiving` is 1 on the receiving side, `timeout`
// the line time-out in tenths of a second.

EMSCRIPTEN_KEEPALIVE const char* web_transfer_failure(int32_t status, int32_t receiving) {
    return text(velmo::tool::transfer_failure(static_cast<velmo::Status>(status),
                                              direction_of(receiving),
                                              velmo::kinds::shown_name(g_record.name())));
}

EMSCRIPTEN_KEEPALIVE const char* web_end_failure(int32_t status) {
    return text(velmo::tool::transfer_failure(static_cast<velmo::Status>(status),
                                              velmo::tool::Direction::Send, "the END record"));
}

EMSCRIPTEN_KEEPALIVE const char* web_handshake_failure(int32_t status, int32_t receiving) {
    return text(velmo::tool::handshake_failure(static_cast<velmo::Status>(status),
                                               direction_of(receiving)));
}

// A byte that did not come within the time-out.
EMSCRIPTEN_KEEPALIVE const char* web_no_answer(int32_t receiving, uint32_t timeout) {
    constexpr double kTenthsPerSecond = 10.0;
    return text(velmo::hardware::to_text(
        velmo::hardware::no_answer(timeout / kTenthsPerSecond, receiving == 0)));
}

// The port went away; `hint` is what to try in the browser.
EMSCRIPTEN_KEEPALIVE const char* web_device_gone(const char* how, const char* hint) {
    velmo::hardware::Problem problem = velmo::hardware::device_gone(how);
    problem.hint = hint;
    return text(velmo::hardware::to_text(problem));
}

// The name the record has as shown to people ('NOTE', or (no name)).
EMSCRIPTEN_KEEPALIVE const char* web_shown_name() {
    return text(velmo::kinds::shown_name(g_record.name()));
}

} // extern "C"
