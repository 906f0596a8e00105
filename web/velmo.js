// SPDX-License-Identifier: MIT
// velmo.js: typed data records over a serial port, in the browser.
//
// The transfer protocol, the header blocks and single values are the
// library's, and every rule around them (what the line can carry, reading a
// record file, file names, names shown safely, the verdict on a record
// received, the words of every failure) is libvelmo-core's, the same C++ the
// tool runs, compiled to WebAssembly (velmo-module.js and .wasm beside this
// file); this module gives them a serial port through the Web Serial API (or
// a USB serial adapter through WebUSB, usb.js, where there is no Web Serial)
// and a small promise-based interface:
//
//     import { connect, textRecord, valueRecord, readRecordFile } from "./velmo.js";
//
//     const link = await connect();                  // asks the user for a port
//     link.addEventListener("progress", (e) => console.log(e.detail));
//     await link.send([await textRecord("HELLO", bytes), await valueRecord("A", 42)]);
//     for await (const record of link.receive()) {   // until the device's END
//         console.log(record.kind, record.shownName, record.payload.length, record.value);
//     }
//     link.cancel();                                 // at any time
//
// A record is a plain object:
//
//     { kind: "TXT/PG", name: "HELLO", shownName: "'HELLO'", header: Uint8Array,
//       payload: Uint8Array, size: 5, fileName: "HELLO.txt", text: true,
//       singleValue: false, value: 42 (single values only), request: false (a
//       value request), end: false }
//
// and a record received has the core's verdict beside: check ("ok", "none",
// "damaged"), warning, and damaged (the message) when it must not be kept.
//
// Names are byte strings: each character is one byte of the header block;
// shownName is the name as it may be shown (bytes from a device may steer a
// terminal or pass for other names). A record file, as the velmo tool reads
// and writes it, is the header block followed by the payload:
// recordFileBytes() makes one, readRecordFile() reads one. Every failure is
// a VelmoError whose message is the core's, with what to try.

import createVelmoModule from "./velmo-module.js";
import { usbSerial } from "./usb.js";

/** The line settings the device expects: 9600 baud, 8N2, no flow control. */
export const LINE_SETTINGS = Object.freeze({
    baudRate: 9600,
    dataBits: 8,
    stopBits: 2,
    parity: "none",
    flowControl: "none",
});

/** The tool's default wait for each byte, in tenths of a second. */
export const DEFAULT_TIMEOUT = 50;

/**
 * A failure, in the core's words (the tool's). `outcome` is its class, as
 * scripts read it ("refused", "failed", "no-answer", "gone", "interrupted");
 * `status` the library's code when one applies; `cancelled` is true for a
 * cancelled transfer; `warning` what came with it, or ""; `code` is
 * "not-a-record-file" when readRecordFile() finds no record in a file, and
 * `claimed` then says whether the file still looks like one (its name and its
 * first bytes are of the same kind), so that it is no plain text either.
 */
export class VelmoError extends Error {
    constructor(
        message,
        { status = 0, cancelled = false, code = "", outcome = "failed", warning = "" } = {},
    ) {
        super(message);
        this.name = "VelmoError";
        this.status = status;
        this.cancelled = cancelled;
        this.code = code;
        this.outcome = cancelled ? "interrupted" : outcome;
        this.warning = warning;
        this.claimed = false;
    }
}

// ---- The WebAssembly module --------------------------------------------------

// Record files are made and read in a module of their own, so that the page
// can read a file while a transfer waits for the line in the other.
let filesModule = null;
function files() {
    filesModule ??= createVelmoModule();
    return filesModule;
}

/** Loads the module ahead of the first use (it is loaded on demand otherwise). */
export async function loadModule() {
    await files();
}

/**
 * What a record can hold, as the core checks it: { value: the largest single
 * value, text: the most bytes of a text record, name: the most bytes of a
 * record name, timeout: the longest wait for a byte in tenths of a second }.
 */
export async function limits() {
    const m = await files();
    return {
        value: m._web_max_value(),
        text: m._web_max_text(),
        name: m._web_max_name(),
        timeout: m._web_max_timeout(),
    };
}

function cString(m, pointer) {
    let end = pointer;
    while (m.HEAPU8[end] !== 0) end++;
    return String.fromCharCode(...m.HEAPU8.subarray(pointer, end));
}

// Calls `use` with the bytes copied into the module's memory (and a NUL after
// them, so that byte strings can be passed the same way).
function withBytes(m, bytes, use) {
    const pointer = m._malloc(bytes.length + 1);
    try {
        m.HEAPU8.set(bytes, pointer);
        m.HEAPU8[pointer + bytes.length] = 0;
        return use(pointer);
    } finally {
        m._free(pointer);
    }
}

async function withBytesAsync(m, bytes, use) {
    const pointer = m._malloc(bytes.length + 1);
    try {
        m.HEAPU8.set(bytes, pointer);
        m.HEAPU8[pointer + bytes.length] = 0;
        return await use(pointer);
    } finally {
        m._free(pointer);
    }
}

// The bytes of a name: one byte a character; a name with characters beyond
// one byte goes as UTF-8, so that each of them reaches the core as bytes it
// refuses (and shows) rather than as the low byte of its code.
function nameBytes(name) {
    const text = String(name);
    if (/[^\x00-\xff]/.test(text)) return new TextEncoder().encode(text);
    return byteString(text);
}

function byteString(text) {
    return Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff);
}

// The problem the module's last failing call left, as a VelmoError.
function problem(m, prefix = "") {
    return new VelmoError(prefix + cString(m, m._web_message()), {
        status: m._web_status(),
        outcome: cString(m, m._web_outcome()),
        warning: cString(m, m._web_warning()),
    });
}

// The record the module's last call left, as a plain object.
function currentRecord(m) {
    const file = m.HEAPU8.slice(m._web_file(), m._web_file() + m._web_file_size());
    const payloadSize = m._web_length();
    const hlength = file.length - payloadSize;
    const record = {
        kind: cString(m, m._web_kind()),
        name: cString(m, m._web_name()),
        shownName: cString(m, m._web_shown_name()),
        header: file.slice(0, hlength),
        payload: file.slice(hlength),
        size: payloadSize,
        text: m._web_is_text() === 1,
        singleValue: m._web_is_single_value() === 1,
        request: m._web_is_request() === 1,
        end: m._web_is_end() === 1,
        fileName: cString(m, m._web_file_name()),
    };
    if (record.singleValue && payloadSize > 0) {
        const value = m._web_value();
        if (value >= 0) record.value = value;
    }
    return record;
}

// ---- Records -------------------------------------------------------------------

/** The record file of `record`: its header block, then its payload. */
export function recordFileBytes(record) {
    const bytes = new Uint8Array(record.header.length + record.payload.length);
    bytes.set(record.header);
    bytes.set(record.payload, record.header.length);
    return bytes;
}

/**
 * Reads a record file (the header block, then the payload) as the tool
 * does, and checks that it may be sent. `fileName` names the file in
 * messages.
 */
export async function readRecordFile(bytes, fileName = "the file") {
    const m = await files();
    const failed = withBytes(m, bytes, (pointer) => m._web_parse(pointer, bytes.length));
    if (failed) {
        const error = problem(m, `${fileName}: `);
        error.code = "not-a-record-file";
        error.reason = cString(m, m._web_message());
        // "X.fnc" whose first bytes start a function record is one, damaged.
        const kindFile = withBytes(m, bytes, (pointer) =>
            cString(m, m._web_kind_file_name(pointer, bytes.length)),
        );
        const extension = kindFile.slice(kindFile.lastIndexOf("."));
        error.claimed = kindFile !== "" && fileName.endsWith(extension);
        throw error;
    }
    const record = currentRecord(m);
    if (m._web_check_sendable()) {
        const error = problem(m, `${fileName}: `);
        error.reason = cString(m, m._web_message());
        throw error;
    }
    return record;
}

/** Whether `name` can name a record made here; a VelmoError when not. */
export async function checkName(name) {
    const m = await files();
    if (withBytes(m, nameBytes(name), (pointer) => m._web_check_name(pointer))) throw problem(m);
}

/**
 * A text record named `name` whose payload is `bytes`, as the library builds
 * it; refused (a VelmoError, outcome "refused") for a name or a text the line
 * cannot carry.
 */
export async function textRecord(name, bytes) {
    const m = await files();
    const failed = withBytes(m, nameBytes(name), (namePointer) =>
        withBytes(m, bytes, (pointer) => m._web_make_text(namePointer, pointer, bytes.length)),
    );
    if (failed) throw problem(m);
    return currentRecord(m);
}

/**
 * A single value named `name` holding `value`, a number or the text a user
 * typed: a whole number from 0 to limits().value, else refused.
 */
export async function valueRecord(name, value) {
    const m = await files();
    const failed = withBytes(m, nameBytes(name), (namePointer) =>
        withBytes(m, byteString(String(value)), (pointer) =>
            m._web_make_value(namePointer, pointer),
        ),
    );
    if (failed) throw problem(m);
    return currentRecord(m);
}

// ---- The line ------------------------------------------------------------------

const NO_BYTE = -1;
// The results of the module's transfer functions, and the phases of its
// progress (web/wasm/module.cpp).
const FAILED = 1;
const KEPT_OWN = 2;
const PHASE_HEADER = 1;
const PHASE_PAYLOAD = 2;
// Errors of a reader after which the port's readable is a new stream.
const LINE_ERRORS = new Set(["FramingError", "ParityError", "BreakError", "BufferOverrunError"]);
// What a port says when it was unplugged; it is told as the port closing.
const UNPLUGGED = "The device has been lost.";

// Why a port's stream failed, when the port says more than that it was
// unplugged (a USB adapter's endpoint that stalled); undefined otherwise.
function failureReason(e) {
    if (e?.name !== "NetworkError" || !e.message || e.message === UNPLUGGED) return undefined;
    return e.message;
}
const TRACE_BYTES_PER_LINE = 16;

function hex(byte) {
    return byte.toString(16).padStart(2, "0");
}

// The JavaScript side of the library's line: a byte queue fed by the port's
// reader, writes gathered until the library drains the line or waits for an
// answer, and the time-out of the library's one-byte read.
class Line {
    constructor(port, link) {
        this.port = port;
        this.link = link;
        this.timeoutMs = link.timeout * 100;
        this.chunks = [];
        this.offset = 0;
        this.waiter = null;
        this.pending = [];
        this.writing = Promise.resolve();
        this.lost = false;
        this.cancelled = false;
        this.dump = null;
        this.start = performance.now();
        this.started = new Date();
    }

    // The line that opens a session's trace: what it is and when it began, in
    // local time; the times of the lines after it count from there.
    traceSession(direction) {
        const d = this.started;
        const two = (n) => String(n).padStart(2, "0");
        const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
        const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
        const ms = String(d.getMilliseconds()).padStart(3, "0");
        this.link.traced(`---- ${direction}, started ${day} ${time}.${ms} ----`, false);
    }

    async open() {
        try {
            await this.port.open(LINE_SETTINGS);
        } catch (e) {
            // A port that failed as it opened (an adapter that refused its
            // line settings, one unplugged) is a device that went away.
            if (e?.name === "NetworkError") {
                this.lost = true;
                this.lostHow = failureReason(e);
                throw this.link.failure();
            }
            throw new VelmoError(
                `cannot open the serial port (${e.message}): is another program or tab using it? ` +
                    "close it, or unplug the cable and plug it in again",
            );
        }
        this.reader = this.port.readable.getReader();
        this.writer = this.port.writable.getWriter();
        this.pumping = this.pump();
    }

    async pump() {
        for (;;) {
            try {
                const { value, done } = await this.reader.read();
                if (done) break;
                if (value && value.length > 0) {
                    this.chunks.push(value);
                    this.wake();
                }
            } catch (e) {
                // Bytes with a framing or parity error (or a break, an overrun)
                // are lost but the port goes on with a new stream, as the
                // native line ignores such bytes. Any other error is a port
                // that failed (unplugged), or the stream closing.
                if (this.closing || !LINE_ERRORS.has(e?.name) || !this.port.readable) {
                    if (!this.closing) this.lostHow ??= failureReason(e);
                    break;
                }
                this.reader.releaseLock();
                this.reader = this.port.readable.getReader();
            }
        }
        if (!this.closing) this.lost = true;
        this.wake();
    }

    available() {
        return this.chunks.length > 0;
    }

    take() {
        const chunk = this.chunks[0];
        const byte = chunk[this.offset++];
        if (this.offset >= chunk.length) {
            this.chunks.shift();
            this.offset = 0;
        }
        return byte;
    }

    wake() {
        const waiter = this.waiter;
        this.waiter = null;
        waiter?.();
    }

    // A byte that has arrived, without waiting; NO_BYTE when none has.
    poll() {
        this.flush();
        if (this.cancelled) return NO_BYTE;
        return this.available() ? this.take() : NO_BYTE;
    }

    // A byte, waiting up to the time-out (none: no limit); NO_BYTE when none
    // came, the port failed or the transfer was cancelled.
    async read() {
        this.flush();
        this.traceIdle();
        const deadline = this.timeoutMs > 0 ? performance.now() + this.timeoutMs : Infinity;
        while (!this.available()) {
            if (this.cancelled || this.lost) return NO_BYTE;
            const left = deadline - performance.now();
            if (left <= 0) return NO_BYTE;
            await new Promise((resolve) => {
                const timer = left === Infinity ? 0 : setTimeout(resolve, left);
                this.waiter = () => {
                    clearTimeout(timer);
                    resolve();
                };
            });
        }
        return this.cancelled ? NO_BYTE : this.take();
    }

    write(byte) {
        if (this.lost || this.cancelled) return 0;
        this.pending.push(byte);
        return 1;
    }

    // Hands the gathered bytes to the port's writer.
    flush() {
        if (this.pending.length === 0) return;
        const bytes = Uint8Array.from(this.pending);
        this.pending = [];
        this.writing = this.writer.write(bytes).catch((e) => {
            this.lostHow ??= failureReason(e);
            this.lost = true;
            this.wake();
        });
    }

    async drain() {
        this.flush();
        await this.writing;
    }

    progress(phase, transmitted, hlength, length, namePointer) {
        // The name is read once per phase: it does not change inside one.
        if (phase !== this.progressPhase || namePointer !== this.progressPointer) {
            this.progressPhase = phase;
            this.progressPointer = namePointer;
            this.progressName = namePointer ? cString(this.module, namePointer) : "";
        }
        this.link.progressed(phase, transmitted, hlength, length, this.progressName);
        return this.cancelled ? 1 : 0;
    }

    async confirm(namePointer) {
        const name = cString(this.module, namePointer);
        if (this.cancelled) return 0;
        const replace = await this.link.askReplace(name);
        return replace && !this.cancelled ? 1 : 0;
    }

    // The trace: lines of up to 16 bytes from one side, and the decoder's
    // events after the byte that completes them, as the tool's --trace.
    traced(fromDevice, byte, eventsPointer) {
        const side = fromDevice ? "device" : "host";
        const at = performance.now();
        if (
            this.dump &&
            (this.dump.side !== side || this.dump.bytes.length === TRACE_BYTES_PER_LINE)
        ) {
            this.traceIdle();
        }
        this.dump ??= { side, at, bytes: [] };
        this.dump.bytes.push(byte);
        if (eventsPointer === 0) return;
        this.traceIdle();
        for (const event of cString(this.module, eventsPointer).split("\n")) {
            if (event) this.traceLine(at, "==", event);
        }
    }

    traceIdle() {
        if (!this.dump) return;
        const { side, at, bytes } = this.dump;
        this.dump = null;
        this.traceLine(at, side, bytes.map(hex).join(" "));
    }

    traceLine(at, tag, text) {
        const seconds = ((at - this.start) / 1000).toFixed(6).padStart(10);
        this.link.traced(`${seconds} ${tag.padEnd(6)} ${text}`, tag === "==");
    }

    cancel() {
        this.cancelled = true;
        this.wake();
    }

    async close() {
        this.closing = true;
        this.traceIdle();
        try {
            await this.drain();
        } catch {
            // A port that failed cannot be drained; it is closed all the same.
        }
        await this.reader.cancel().catch(() => {});
        await this.pumping;
        this.reader.releaseLock();
        await this.writer.close().catch(() => {});
        this.writer.releaseLock();
        await this.port.close().catch(() => {});
    }
}

// ---- The link to a device -------------------------------------------------------

/**
 * Where serial ports come from: navigator.serial (Web Serial) when the
 * browser has it, else USB serial adapters driven through WebUSB (usb.js,
 * the same interface), else null.
 */
export function portSource(navigator = globalThis.navigator) {
    return navigator?.serial ?? usbSerial(navigator?.usb);
}

/**
 * Connects to a serial port: the one given, or one the user picks
 * (requestPort() of `serial`, portSource() by default; it needs a user
 * gesture). `timeout` is the wait for each byte in tenths of a second (1 to
 * limits().timeout, the tool's 50 by default); a byte that does not come in
 * time ends the transfer. The port is opened for each transfer and closed after it, as the
 * tool opens the line.
 */
export async function connect({ port, serial = portSource(), timeout } = {}) {
    const longest = (await limits()).timeout;
    checkTimeout(timeout ?? DEFAULT_TIMEOUT, longest);
    if (!port) {
        if (!serial) throw new VelmoError(NO_PORTS);
        try {
            port = await serial.requestPort();
        } catch (e) {
            throw new VelmoError(
                `no serial port was chosen (${e.message}): connect again and pick one`,
            );
        }
    }
    const link = new Link(port, timeout ?? DEFAULT_TIMEOUT, longest);
    await link.ready();
    return link;
}

/** What a browser that has neither Web Serial nor WebUSB is told. */
export const NO_PORTS =
    "this browser has neither Web Serial nor WebUSB: use a Chromium-based browser (Chrome, " +
    "Edge, Chrome on Android) on a page served from https or localhost";

function checkTimeout(timeout, longest) {
    if (!Number.isInteger(timeout) || timeout < 1 || timeout > longest) {
        throw new VelmoError(`a time-out is 1 to ${longest} tenths of a second, not '${timeout}'`, {
            outcome: "refused",
        });
    }
}

/**
 * A serial port with the device behind it. Events:
 *  - "progress": detail { direction: "send" | "receive", index, name (as
 *    shown), phase: "header" | "payload", done, total } after each byte;
 *  - "record": detail { direction, record, outcome: "sent" | "kept" |
 *    "received" | "damaged" } after each record;
 *  - "trace": detail { line, event } for each line of the trace (event: true
 *    for a decoded protocol event, false for a line of bytes or the line
 *    "---- send, started 2026-05-04 14:03:22.120 ----" that opens each
 *    session, whose times count from that start).
 */
export class Link extends EventTarget {
    #timeout;

    constructor(port, timeout, longest) {
        super();
        this.longest = longest;
        this.timeout = timeout;
        this.port = port;
        this.line = null;
        this.onConfirm = null;
    }

    /** The wait for each byte, in tenths of a second. */
    get timeout() {
        return this.#timeout;
    }

    set timeout(tenths) {
        checkTimeout(tenths, this.longest);
        this.#timeout = tenths;
    }

    async ready() {
        this.module = await createVelmoModule();
    }

    /** How the page reaches the port: "WebUSB" for an adapter usb.js drives, else "Web Serial". */
    get via() {
        return this.port.chip ? "WebUSB" : "Web Serial";
    }

    /** Whether a transfer is running. */
    get busy() {
        return this.line !== null;
    }

    /** Ends the running transfer at once; it fails with a VelmoError whose `cancelled` is true. */
    cancel() {
        this.line?.cancel();
    }

    /**
     * Sends `records`, then END. Single values make the whole session
     * interactive, as the tool does. `replace` answers the device's question
     * whether to replace a record it already has: true, false, or a function
     * (shown name) => boolean | Promise<boolean>. Resolves to one outcome per
     * record: "sent", or "kept" when the device kept its own.
     */
    async send(records, { replace = false } = {}) {
        if (records.length === 0)
            throw new VelmoError("nothing to send: add a file or a value", { outcome: "refused" });
        const interactive = records.some((r) => r.singleValue) ? 1 : 0;
        const m = this.module;
        this.direction = "send";
        this.replace = replace;
        const outcomes = [];
        await this.during(async () => {
            this.stage = "handshake";
            await this.call("web_send_opening", interactive);
            this.stage = "record";
            for (const [index, record] of records.entries()) {
                this.current = { index, name: record.shownName };
                const file = recordFileBytes(record);
                const result = await withBytesAsync(m, file, (pointer) =>
                    this.call("web_send", pointer, file.length),
                );
                const outcome = result === KEPT_OWN ? "kept" : "sent";
                outcomes.push(outcome);
                this.emit("record", { direction: "send", record, outcome });
            }
            this.stage = "end";
            this.current = { index: records.length, name: "END" };
            await this.call("web_send_end");
        });
        return outcomes;
    }

    /**
     * Receives records until the device's END record (or one refused as
     * damaged, after which the device stops), yielding each with the
     * core's verdict: `check` ("ok", "none" or "damaged"), `warning` (a
     * warning to show with it, or ""), and `damaged` holding the message
     * when the record must not be kept (the tool writes no file of it).
     */
    async *receive() {
        const m = this.module;
        this.direction = "receive";
        const line = await this.begin();
        try {
            this.stage = "handshake";
            await this.call("web_receive_opening");
            this.stage = "record";
            for (let index = 0; ; index++) {
                this.current = { index, name: "" };
                await this.call("web_receive");
                if (m._web_is_known() !== 1) throw problem(m);
                const record = currentRecord(m);
                if (record.end) break;
                record.check = cString(m, m._web_verdict_check());
                record.warning = cString(m, m._web_verdict_warning());
                if (m._web_verdict_keep() !== 1) {
                    record.damaged = cString(m, m._web_message());
                } else {
                    m._web_kept();
                }
                const outcome = record.damaged ? "damaged" : "received";
                this.emit("record", { direction: "receive", record, outcome });
                yield record;
                // A damaged record was refused to the device ('+'), which
                // stops sending there: the exchange is over.
                if (record.damaged) break;
            }
        } catch (e) {
            throw this.settled(line, e);
        } finally {
            await this.end(line);
        }
    }

    // Calls a transfer function of the module, which may wait for the line;
    // what it wrote last goes out before anything else happens. A result of
    // 1 is the core's failure, thrown; any other result is returned.
    async call(name, ...args) {
        const types = args.map(() => "number");
        const result = await this.module.ccall(name, "number", types, args, { async: true });
        this.line.flush();
        if (this.line.cancelled || result === FAILED) throw this.failure();
        return result;
    }

    // Runs `work` with the port open for one transfer.
    async during(work) {
        const line = await this.begin();
        try {
            await work();
        } catch (e) {
            throw this.settled(line, e);
        } finally {
            await this.end(line);
        }
    }

    async begin() {
        if (this.line)
            throw new VelmoError("a transfer is running: wait for it to end, or cancel it");
        const line = new Line(this.port, this);
        line.module = this.module;
        this.line = line;
        line.traceSession(this.direction);
        try {
            await line.open();
        } catch (e) {
            this.line = null;
            throw e;
        }
        this.module.line = line;
        if (this.module._web_begin(this.timeout) !== 0) {
            await this.end(line);
            throw new VelmoError("out of memory: reload the page");
        }
        return line;
    }

    async end(line) {
        this.module._web_end();
        await line.close();
        this.line = null;
    }

    // A cancelled transfer fails as cancelled, whatever the library saw.
    settled(line, error) {
        return line.cancelled && !error.cancelled ? this.failure() : error;
    }

    // What went wrong, in the core's words: a port that closed is a device
    // that went away, whatever the read that noticed it made of it; a
    // cancelled transfer is told in the page's own words.
    failure() {
        const m = this.module;
        let error;
        if (this.line?.cancelled) {
            error = new VelmoError(this.cancelledText(), { cancelled: true });
        } else if (this.line?.lost) {
            const how = this.line.lostHow ?? "the serial port closed";
            const text = withBytes(m, byteString(how), (howPointer) =>
                withBytes(
                    m,
                    byteString("is the cable plugged in? connect to its port again"),
                    (hint) => cString(m, m._web_device_gone(howPointer, hint)),
                ),
            );
            error = new VelmoError(text, { outcome: "gone", status: m._web_status() });
        } else {
            error = problem(m);
        }
        this.line?.traceLine(performance.now(), "==", `failure: ${error.message}`);
        return error;
    }

    // The core's words for a transfer stopped at its stage, as the tool's
    // for Ctrl-C: a record whose last byte went out may be on the device.
    cancelledText() {
        const m = this.module;
        const receiving = this.direction === "receive" ? 1 : 0;
        if (this.stage === "end") return "interrupted before the END record went out";
        return cString(m, m._web_interrupted(receiving, this.stage === "record" ? 1 : 0));
    }

    async askReplace(name) {
        if (typeof this.replace === "function") return Boolean(await this.replace(name));
        return Boolean(this.replace);
    }

    progressed(phase, transmitted, hlength, length, recordName) {
        if (phase !== PHASE_HEADER && phase !== PHASE_PAYLOAD) return;
        const header = phase === PHASE_HEADER;
        const total = header ? hlength : length;
        const done = Math.min(Math.max(transmitted, 0) + 1, total);
        this.emit("progress", {
            direction: this.direction,
            index: this.current?.index ?? 0,
            name: this.current?.name || recordName,
            phase: header ? "header" : "payload",
            done: transmitted >= total ? total : done,
            total,
        });
    }

    traced(line, event) {
        this.emit("trace", { line, event });
    }

    emit(type, detail) {
        this.dispatchEvent(new CustomEvent(type, { detail }));
    }
}
