// SPDX-License-Identifier: MIT
// The browser module's boundary: the functions velmo.js calls. Every rule
// is libvelmo-core's, compiled into this module as the tool links it:
// checked records, reading a record file, file names and shown names, and
// the transfers themselves (its sender and receiver on the browser line,
// with their verdicts and words). What is here only passes bytes and text
// between the page and the core, and hands the trace to the page.
//
// One transfer runs at a time, so the module keeps the record it works on,
// the problem the core filled and the text it hands back in a few variables
// of its own; what a function returns stays valid until the next call.
#include <emscripten.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "live_trace.hpp"
#include "trace/decoder.hpp"
#include "velmo-core.h"
#include "velmo.hpp"
#include "wire.hpp"

// The record in transfer after each byte: `phase` 1 while its header block
// moves, 2 while its payload does, 0 otherwise; `name` its shown name (a
// NUL-terminated text, or 0 while it has none). 1 from the page cancels.
EM_JS(int, js_progress,
      (int phase, int transmitted, int hlength, unsigned length, const char* name),
      { return Module.line.progress(phase, transmitted, hlength, length >>> 0, name); });
// The device asks whether to replace its record of this shown name; 1
// replaces it.
EM_ASYNC_JS(int, js_confirm, (const char* name), { return await Module.line.confirm(name); });
// A byte on the line and the events it completes, one per line (0: none).
EM_JS(void, js_traced, (int from_device, int byte, const char* events),
      { Module.line.traced(from_device, byte, events); });

namespace velmo::web {

namespace {

// The line has no descriptor in the browser; the browser line ignores it.
constexpr int32_t kBrowserLine = 0;

velmo::trace::Decoder g_decoder;
std::string g_events;

// The record a parse, a make or a receive left; a receive session keeps
// receiving into it, as the tool does.
velmo::Record g_record;
std::vector<uint8_t> g_file; // its record file, as the core writes one
velmocore_problem g_problem{};
velmocore_verdict g_verdict{};
std::string g_text;

velmocore_sender* g_sender = nullptr;
velmocore_receiver* g_receiver = nullptr;

// The shown name of the record in transfer, made again only when its status
// or its name changes (not for every byte).
struct ShownInTransfer {
    int32_t status = -1;
    const char* name = nullptr;
    std::string text;
} g_in_transfer;

const char* text(std::string value) {
    g_text = std::move(value);
    return g_text.c_str();
}

// A text-out call of the core as a std::string: asked for its length first.
template <class Call> std::string core_text(Call call) {
    std::string out(call(nullptr, 0), '\0');
    call(out.data(), out.size() + 1);
    return out;
}

std::string shown_name(const char* name) {
    return core_text(
        [&](char* out, std::size_t size) { return velmocore_shown_name(name, out, size); });
}

// The record file of g_record.
void file_of_record() {
    g_file.resize(velmocore_record_file_bytes(g_record.get(), nullptr, 0));
    velmocore_record_file_bytes(g_record.get(), g_file.data(), g_file.size());
}

int32_t phase_of(int32_t status) {
    switch (status) {
    case VELMO_ST_SENDING_HEADER:
    case VELMO_ST_RECEIVING_HEADER:
        return 1;
    case VELMO_ST_SENDING_DATA:
    case VELMO_ST_RECEIVING_DATA:
        return 2;
    default:
        return 0;
    }
}

const char* shown_in_transfer(const velmodata* d) {
    if (d->name == nullptr) return nullptr;
    if (d->status != g_in_transfer.status || d->name != g_in_transfer.name) {
        g_in_transfer.status = d->status;
        g_in_transfer.name = d->name;
        g_in_transfer.text = shown_name(d->name);
    }
    return g_in_transfer.text.c_str();
}

// The status callback of every transfer: progress and cancelling through the
// page, and the device's question whether to replace a record.
int32_t following(velmodata* d) {
    if (d->status == VELMO_ST_CONFIRM) {
        const std::string name = shown_name(d->name);
        return js_confirm(name.c_str()) == 1 ? 1 : 0;
    }
    return js_progress(phase_of(d->status), d->transmitted, d->hlength, d->length,
                       shown_in_transfer(d)) != 0
               ? 1
               : 0;
}

void end_transfer() {
    velmocore_sender_free(g_sender);
    g_sender = nullptr;
    velmocore_receiver_free(g_receiver);
    g_receiver = nullptr;
    g_in_transfer = ShownInTransfer{};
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

// ---- The core's limits, as it checks them.

EMSCRIPTEN_KEEPALIVE int32_t web_max_value() { return VELMOCORE_MAX_VALUE; }
EMSCRIPTEN_KEEPALIVE uint32_t web_max_text() { return VELMOCORE_MAX_TEXT; }
EMSCRIPTEN_KEEPALIVE uint32_t web_max_name() { return VELMOCORE_MAX_NAME; }
EMSCRIPTEN_KEEPALIVE uint32_t web_max_timeout() { return velmo::kMaxTimeout.count(); }

// ---- The problem the last call that fails filled: its words, its warning,
// its class ("refused", "no-answer", ...) and the library's status.

EMSCRIPTEN_KEEPALIVE const char* web_message() { return g_problem.message; }
EMSCRIPTEN_KEEPALIVE const char* web_warning() { return g_problem.warning; }
EMSCRIPTEN_KEEPALIVE const char* web_outcome() {
    return velmocore_class_name(g_problem.failure_class);
}
EMSCRIPTEN_KEEPALIVE int32_t web_status() { return g_problem.status; }

// ---- Records: each returns 0, or 1 with the problem; the record's fields
// through the accessors below.

// The record that `size` bytes of a record file hold.
EMSCRIPTEN_KEEPALIVE int32_t web_parse(const uint8_t* bytes, uint32_t size) {
    const int32_t failed = velmocore_parse_record(g_record.get(), bytes, size, &g_problem);
    if (failed == 0) file_of_record();
    return failed;
}

// Whether the record parsed last may be sent.
EMSCRIPTEN_KEEPALIVE int32_t web_check_sendable() {
    return velmocore_check_sendable(g_record.get(), &g_problem);
}

// The file name the core gives a record whose header block starts as
// `bytes` do, classified by the library as a receive classifies it; empty
// when it starts no kind of record.
EMSCRIPTEN_KEEPALIVE const char* web_kind_file_name(const uint8_t* bytes, uint32_t size) {
    velmodata start{};
    std::memset(start.rawheader, velmo::wire::kFill, sizeof start.rawheader);
    std::memcpy(start.rawheader, bytes, std::min<std::size_t>(size, sizeof start.rawheader));
    velmo_hdr_get_format(&start);
    if (start.format == 0) return text({});
    return text(
        core_text([&](char* out, std::size_t n) { return velmocore_file_name(&start, out, n); }));
}

EMSCRIPTEN_KEEPALIVE int32_t web_check_name(const char* name) {
    return velmocore_check_name(name, &g_problem);
}

// A text record named `name` holding `size` bytes.
EMSCRIPTEN_KEEPALIVE int32_t web_make_text(const char* name, const uint8_t* bytes, uint32_t size) {
    if (velmocore_make_text(g_record.get(), name, bytes, size, &g_problem) != 0) return 1;
    file_of_record();
    return 0;
}

// A single value named `name` holding the number `number` as typed, checked
// in the order the tool checks a --value.
EMSCRIPTEN_KEEPALIVE int32_t web_make_value(const char* name, const char* number) {
    double value = 0;
    if (velmocore_check_name(name, &g_problem) != 0 ||
        velmocore_parse_value(number, &value, &g_problem) != 0 ||
        velmocore_make_value(g_record.get(), name, value, &g_problem) != 0) {
        return 1;
    }
    file_of_record();
    return 0;
}

EMSCRIPTEN_KEEPALIVE int32_t web_is_single_value() {
    return g_record.format() == VELMO_FMT_VAL && g_record.datatype() == VELMO_DT_VM ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int32_t web_is_text() {
    return g_record.format() == VELMO_FMT_TXT && g_record.datatype() == VELMO_DT_PG ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE int32_t web_is_request() { return g_record.format() == VELMO_FMT_REQ ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int32_t web_is_end() { return g_record.format() == VELMO_FMT_END ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t web_length() {
    return static_cast<uint32_t>(g_record.payload().size());
}
EMSCRIPTEN_KEEPALIVE const char* web_name() { return text(std::string(g_record.name())); }
EMSCRIPTEN_KEEPALIVE const char* web_shown_name() { return text(shown_name(g_record.get()->name)); }
// The core's label of a kind ("TXT/PG", "DC@", "BUTYPEA02"; "?" for a
// format it does not know): the record's, and any kind's, which the page's
// test of its words for the kinds asks for.
EMSCRIPTEN_KEEPALIVE const char* web_kind_label(int32_t format, int32_t datatype) {
    return text(core_text([=](char* out, std::size_t size) {
        return velmocore_kind_label(format, datatype, out, size);
    }));
}
EMSCRIPTEN_KEEPALIVE const char* web_kind() {
    return web_kind_label(g_record.format(), g_record.datatype());
}
EMSCRIPTEN_KEEPALIVE const char* web_file_name() {
    return text(core_text([](char* out, std::size_t size) {
        return velmocore_file_name(g_record.get(), out, size);
    }));
}
EMSCRIPTEN_KEEPALIVE const uint8_t* web_file() { return g_file.data(); }
EMSCRIPTEN_KEEPALIVE uint32_t web_file_size() { return static_cast<uint32_t>(g_file.size()); }

// The number a single value holds, read as an interactive session reads it;
// -1 for any other record.
EMSCRIPTEN_KEEPALIVE double web_value() {
    const bool interactive = g_record.interactive();
    g_record.set_interactive(true);
    const double value = velmo_data_get_double_value(g_record.get());
    g_record.set_interactive(interactive);
    return value;
}

// ---- Transfers over the browser line, with the core's sender and receiver.
// Each returns 0, or 1 with the problem.

// Starts a transfer whose reads wait `timeout` tenths of a second.
EMSCRIPTEN_KEEPALIVE int32_t web_begin(uint32_t timeout) {
    end_transfer();
    g_decoder.reset();
    g_sender = velmocore_sender_new(kBrowserLine, timeout, nullptr);
    g_receiver = velmocore_receiver_new(kBrowserLine, timeout, nullptr);
    return g_sender != nullptr && g_receiver != nullptr ? 0 : 1;
}

EMSCRIPTEN_KEEPALIVE void web_end() { end_transfer(); }

EMSCRIPTEN_KEEPALIVE int32_t web_send_opening(int32_t interactive) {
    return velmocore_send_opening(g_sender, interactive, &g_problem);
}

// Sends the record file `bytes`: 0 when the device took it, 2 when it kept
// its own, 1 when it failed.
EMSCRIPTEN_KEEPALIVE int32_t web_send(const uint8_t* bytes, uint32_t size) {
    if (velmocore_parse_record(g_record.get(), bytes, size, &g_problem) != 0) return 1;
    int32_t kept_own = 0;
    if (velmocore_send_record(g_sender, g_record.get(), following, &kept_own, &g_problem) != 0) {
        return 1;
    }
    return kept_own != 0 ? 2 : 0;
}

EMSCRIPTEN_KEEPALIVE int32_t web_send_end() {
    return velmocore_send_end(g_sender, following, &g_problem);
}

EMSCRIPTEN_KEEPALIVE int32_t web_receive_opening() {
    return velmocore_receive_opening(g_receiver, nullptr, &g_problem);
}

// Receives the next record into g_record, with the verdict below.
EMSCRIPTEN_KEEPALIVE int32_t web_receive() {
    const int32_t failed =
        velmocore_receive_record(g_receiver, g_record.get(), following, &g_verdict, &g_problem);
    file_of_record();
    return failed;
}

// The verdict on the record received last: whether it may be kept, its
// check word ("ok", "none", "damaged") and the warning to show with it.
EMSCRIPTEN_KEEPALIVE int32_t web_verdict_keep() { return g_verdict.keep; }
EMSCRIPTEN_KEEPALIVE const char* web_verdict_check() { return g_verdict.check_word; }
EMSCRIPTEN_KEEPALIVE const char* web_verdict_warning() { return g_verdict.warning; }
EMSCRIPTEN_KEEPALIVE int32_t web_is_known() { return g_record.format() != 0 ? 1 : 0; }

// The page kept the record received last (offered it for download).
EMSCRIPTEN_KEEPALIVE void web_kept() { velmocore_receiver_kept(g_receiver, g_record.get()); }

// The page stopped the transfer on this side (1: receiving): before
// anything went out or came with `started` 0, else in the middle of the
// record in transfer.
EMSCRIPTEN_KEEPALIVE const char* web_interrupted(int32_t receiving, int32_t started) {
    velmocore_interrupted(&g_problem, receiving != 0 ? VELMOCORE_RECEIVING : VELMOCORE_SENDING,
                          started != 0 ? g_record.get() : nullptr);
    return g_problem.message;
}

// The port went away, as `how` says; `hint` is what to try in the browser.
EMSCRIPTEN_KEEPALIVE const char* web_device_gone(const char* how, const char* hint) {
    velmocore_device_gone(&g_problem, how, hint);
    return g_problem.message;
}

} // extern "C"
