// SPDX-License-Identifier: MIT
// The line of the browser build: the page's serial port. velmo.js puts the
// JavaScript side of the line (a byte queue fed by the port's reader, a
// writer, the time-out) in Module.line before each transfer; the library's
// blocking one-byte read becomes an awaited promise through Asyncify.
#include <emscripten.h>

#include "line.hpp"
#include "live_trace.hpp"

// A byte that has already arrived (0-255), or -1; it does not wait, so the
// bytes the port delivered in one chunk are read without leaving the module.
EM_JS(int, js_line_poll, (), { return Module.line.poll(); });
// A byte (0-255), or -1 when none came within the time-out, the port failed
// or the transfer was cancelled.
EM_ASYNC_JS(int, js_line_read, (), { return await Module.line.read(); });
// 1 when the byte was taken for sending, 0 when the port cannot take it.
EM_JS(int, js_line_write, (int byte), { return Module.line.write(byte); });
// Resolves once every byte written so far has been handed to the port.
EM_ASYNC_JS(void, js_line_drain, (), { await Module.line.drain(); });

namespace velmo::line {

bool read_byte(int32_t /*fd*/, uint8_t& byte) {
    int got = js_line_poll();
    if (got < 0) got = js_line_read();
    if (got < 0) return false;
    byte = static_cast<uint8_t>(got);
    velmo::web::trace_byte(velmo::trace::Side::Device, byte);
    return true;
}

int32_t write_byte(int32_t /*fd*/, uint8_t byte) {
    const int32_t written = js_line_write(byte) == 1 ? 1 : 0;
    if (written == 1) velmo::web::trace_byte(velmo::trace::Side::Host, byte);
    return written;
}

void drain(int32_t /*fd*/) { js_line_drain(); }

} // namespace velmo::line
