// velmo.js: typed data records over a serial port, in the browser.
//
// The transfer protocol, the header blocks, single values and the messages
// are the library's and the tool's own C++ compiled to WebAssembly
// (velmo-module.js and .wasm beside this file); this module gives them a
// serial port through the Web Serial API and a small promise-based interface:
//
//     import { connect, textRecord, valueRecord, readRecordFile } from "./velmo.js";
//
//     const link = await connect();                  // asks the user for a port
//     link.addEventListener("progress", (e) => console.log(e.detail));
//     await link.send([await textRecord("HELLO", bytes), await valueRecord("A", 42)]);
//     for await (const record of link.receive()) {   // until the device's END
//         console.log(record.kind, record.name, record.payload.length, record.value);
//     }
//     link.cancel();                                 // at any time
//
// A record is a plain object:
//
//     { kind: "TXT/PG", name: "HELLO", header: Uint8Array, payload: Uint8Array,
//       size: 5, fileName: "HELLO.txt", singleValue: false, value: 42 (single
//       values only), request: false (a value request), end: false }
//
// Names are byte strings: each character is one byte of the header block.
// A record file, as the velmo tool reads and writes it, is the header block
// followed by the payload: recordFileBytes() makes one, readRecordFile()
// reads one. Every failure is a VelmoError whose message is the tool's, with
// what to try.

import createVelmoModule from "./velmo-module.js";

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
const LONGEST_TIMEOUT = 255;

// Status codes of the library's interface (velmo.h).
const ST_DONE = 16;
const ST_CANCELLED = 15;
const ST_IO_ERROR = 7;
const ST_SENDING_HEADER = 2;
const ST_SENDING_DATA = 3;
const ST_RECEIVING_HEADER = 5;
const ST_RECEIVING_DATA = 6;

const LARGEST_VALUE = 2559;
const LARGEST_TEXT = 0xffff - 2; // the size field holds the length plus 2
const NAME_CHARS = 8;

/**
 * A failure, in the tool's words. `status` is the library's code when one
 * applies; `cancelled` is true for a cancelled transfer; `code` is
 * "not-a-record-file" or "end-record" when readRecordFile() refuses a file.
 */
export class VelmoError extends Error {
    constructor(message, { status = 0, cancelled = false, code = "" } = {}) {
        super(message);
        this.name = "VelmoError";
        this.status = status;
        this.cancelled = cancelled;
        this.code = code;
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

function byteString(text) {
    return Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff);
}

// The record the module's last call left, as a plain object.
function currentRecord(m) {
    const file = m.HEAPU8.slice(m._web_file(), m._web_file() + m._web_file_size());
    const payloadSize = m._web_length();
    const hlength = file.length - payloadSize;
    const record = {
        kind: cString(m, m._web_kind()),
        name: cString(m, m._web_name()),
        header: file.slice(0, hlength),
        payload: file.slice(hlength),
        size: payloadSize,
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

function checkName(name) {
    if (name.length === 0 || name.length > NAME_CHARS) {
        throw new VelmoError(`a record name has 1 to 8 characters, not '${name}'`);
    }
    for (const c of name) {
        const code = c.charCodeAt(0);
        if (code < 0x21 || code > 0x7e) {
            throw new VelmoError(
                `a record name holds printable characters without blanks, not '${name}'`,
            );
        }
    }
}

/** The record file of `record`: its header block, then its payload. */
export function recordFileBytes(record) {
    const bytes = new Uint8Array(record.header.length + record.payload.length);
    bytes.set(record.header);
    bytes.set(record.payload, record.header.length);
    return bytes;
}

/**
 * Reads a record file (the header block, then the payload) as the tool does.
 * `fileName` names the file in messages.
 */
export async function readRecordFile(bytes, fileName = "the file") {
    const m = await files();
    const ok = withBytes(m, bytes, (pointer) => m._web_parse(pointer, bytes.length));
    if (!ok) {
        throw new VelmoError(`${fileName} is not a record file: ${cString(m, m._web_text())}`, {
            code: "not-a-record-file",
        });
    }
    const record = currentRecord(m);
    if (record.end) {
        throw new VelmoError(`${fileName} is an END record; send ends with one itself`, {
            code: "end-record",
        });
    }
    return record;
}

/** A text record named `name` whose payload is `bytes`, as the library builds it. */
export async function textRecord(name, bytes, fileName = "the file") {
    checkName(name);
    if (bytes.length > LARGEST_TEXT) {
        throw new VelmoError(
            `${fileName} holds ${bytes.length} bytes; a text record holds at most ${LARGEST_TEXT}`,
        );
    }
    const m = await files();
    withBytes(m, byteString(name), (namePointer) =>
        withBytes(m, bytes, (pointer) => m._web_make_text(namePointer, pointer, bytes.length)),
    );
    return currentRecord(m);
}

/** A single value named `name`: a whole number from 0 to 2559. */
export async function valueRecord(name, value) {
    checkName(name);
    const number = typeof value === "number" ? value : Number(String(value).trim() || NaN);
    if (!Number.isInteger(number) || number < 0 || number > LARGEST_VALUE) {
        throw new VelmoError(`a single value is a whole number from 0 to 2559, not '${value}'`);
    }
    const m = await files();
    withBytes(m, byteString(name), (pointer) => m._web_make_value(pointer, number));
    return currentRecord(m);
}

// ---- The line ------------------------------------------------------------------

const NO_BYTE = -1;
// Errors of a reader after which the port's readable is a new stream.
const LINE_ERRORS = new Set(["FramingError", "ParityError", "BreakError", "BufferOverrunError"]);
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
    }

    async open() {
        try {
            await this.port.open(LINE_SETTINGS);
        } catch (e) {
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
                if (this.closing || !LINE_ERRORS.has(e?.name) || !this.port.readable) break;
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
        this.writing = this.writer.write(bytes).catch(() => {
            this.lost = true;
            this.wake();
        });
    }

    async drain() {
        this.flush();
        await this.writing;
    }

    progress(status, transmitted, hlength, length, namePointer) {
        // The name is read once per phase: it does not change inside one.
        if (status !== this.progressStatus) {
            this.progressStatus = status;
            this.progressName = namePointer ? cString(this.module, namePointer) : "";
        }
        this.link.progressed(status, transmitted, hlength, length, this.progressName);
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
 * Connects to a serial port: the one given, or one the user picks
 * (navigator.serial.requestPort(), which needs a user gesture). `timeout` is
 * the wait for each byte in tenths of a second (1 to 255, the tool's 50 by
 * default); a byte that does not come in time ends the transfer. The port is
 * opened for each transfer and closed after it, as the tool opens the line.
 */
export async function connect({ port, serial = globalThis.navigator?.serial, timeout } = {}) {
    if (!port) {
        if (!serial) {
            throw new VelmoError(
                "this browser has no Web Serial: use a Chromium-based browser (Chrome, Edge) " +
                    "on a page served from https or localhost",
            );
        }
        try {
            port = await serial.requestPort();
        } catch (e) {
            throw new VelmoError(
                `no serial port was chosen (${e.message}): connect again and pick one`,
            );
        }
    }
    const link = new Link(port, timeout ?? DEFAULT_TIMEOUT);
    await link.ready();
    return link;
}

/**
 * A serial port with the device behind it. Events:
 *  - "progress": detail { direction: "send" | "receive", index, name, phase:
 *    "header" | "payload", done, total } after each byte;
 *  - "record": detail { direction, record, outcome: "sent" | "kept" |
 *    "received" } after each record;
 *  - "trace": detail { line, event } for each line of the trace (event: true
 *    for a decoded protocol event, false for a line of bytes).
 */
export class Link extends EventTarget {
    constructor(port, timeout) {
        super();
        if (!Number.isInteger(timeout) || timeout < 1 || timeout > LONGEST_TIMEOUT) {
            throw new VelmoError(`a time-out is 1 to 255 tenths of a second, not '${timeout}'`);
        }
        this.port = port;
        this.timeout = timeout;
        this.line = null;
        this.onConfirm = null;
    }

    async ready() {
        this.module = await createVelmoModule();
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
     * (name) => boolean | Promise<boolean>. Resolves to one outcome per
     * record: "sent", or "kept" when the device kept its own.
     */
    async send(records, { replace = false } = {}) {
        if (records.length === 0) throw new VelmoError("nothing to send: add a file or a value");
        const interactive = records.some((r) => r.singleValue) ? 1 : 0;
        const m = this.module;
        this.direction = "send";
        this.replace = replace;
        const outcomes = [];
        await this.during(async () => {
            this.stage = "handshake";
            const opened = await this.call("web_handshake_send", interactive);
            if (opened !== ST_DONE) throw this.failure(opened);
            this.stage = "record";
            for (const [index, record] of records.entries()) {
                this.current = { index, name: record.name };
                const file = recordFileBytes(record);
                const status = await withBytesAsync(m, file, (pointer) =>
                    this.call("web_send", pointer, file.length),
                );
                const declined =
                    status === ST_CANCELLED && m._web_declined() === 1 && !this.line.cancelled;
                if (status !== ST_DONE && !declined) throw this.failure(status);
                const outcome = declined ? "kept" : "sent";
                outcomes.push(outcome);
                this.emit("record", { direction: "send", record, outcome });
            }
            this.stage = "end";
            this.current = { index: records.length, name: "END" };
            const ended = await this.call("web_send_end");
            if (ended !== ST_DONE) throw this.failure(ended);
        });
        return outcomes;
    }

    /**
     * Receives records until the device's END record, yielding each. A record
     * whose check byte does not match its payload is yielded with `damaged`
     * holding the message (the tool keeps no file of it).
     */
    async *receive() {
        const m = this.module;
        this.direction = "receive";
        const line = await this.begin();
        try {
            this.stage = "handshake";
            const opened = await this.call("web_handshake_receive");
            if (opened !== ST_DONE) throw this.failure(opened);
            this.stage = "record";
            for (let index = 0; ; index++) {
                this.current = { index, name: "" };
                const status = await this.call("web_receive");
                if (status !== ST_DONE) throw this.failure(status);
                if (m._web_is_known() !== 1) {
                    throw new VelmoError(
                        "the device sent a record that cannot be kept: its header block matches no kind of record",
                    );
                }
                const record = currentRecord(m);
                if (record.end) break;
                if (m._web_check_matches() !== 1) {
                    record.damaged =
                        `the check byte of ${cString(m, m._web_shown_name())} does not match its data: ` +
                        "it was damaged on the line; nothing of it was kept, send it again";
                }
                this.emit("record", { direction: "receive", record, outcome: "received" });
                yield record;
            }
        } catch (e) {
            throw this.settled(line, e);
        } finally {
            await this.end(line);
        }
    }

    // Calls a transfer function of the module, which may wait for the line;
    // what it wrote last goes out before anything else happens.
    async call(name, ...args) {
        const types = args.map(() => "number");
        const result = await this.module.ccall(name, "number", types, args, { async: true });
        this.line.flush();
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
        try {
            await line.open();
        } catch (e) {
            this.line = null;
            throw e;
        }
        this.module.line = line;
        this.module._web_trace_restart();
        return line;
    }

    async end(line) {
        await line.close();
        this.line = null;
    }

    // A cancelled transfer fails as cancelled, whatever the library saw.
    settled(line, error) {
        return line.cancelled && !error.cancelled ? this.failure(ST_CANCELLED) : error;
    }

    // What went wrong at the stage the transfer is in, in the tool's words; a
    // cancelled transfer in the words the tool has for an interrupted one.
    failure(status) {
        const m = this.module;
        const receiving = this.direction === "receive" ? 1 : 0;
        const cancelled = this.line?.cancelled ?? false;
        let text;
        if (cancelled) {
            text = this.cancelledText();
        } else if (status === ST_IO_ERROR && this.line?.lost) {
            text = withBytes(m, byteString("the serial port closed"), (how) =>
                withBytes(
                    m,
                    byteString("is the cable plugged in? connect to its port again"),
                    (hint) => cString(m, m._web_device_gone(how, hint)),
                ),
            );
        } else if (status === ST_IO_ERROR) {
            text = cString(m, m._web_no_answer(receiving, this.timeout));
        } else if (this.stage === "handshake") {
            text = cString(m, m._web_handshake_failure(status, receiving));
        } else if (this.stage === "end") {
            text = cString(m, m._web_end_failure(status));
        } else {
            text = cString(m, m._web_transfer_failure(status, receiving));
        }
        this.line?.traceLine(performance.now(), "==", `failure: ${text}`);
        return new VelmoError(text, { status: cancelled ? ST_CANCELLED : status, cancelled });
    }

    cancelledText() {
        const sending = this.direction === "send";
        if (this.stage === "handshake")
            return `cancelled before anything was ${sending ? "sent" : "received"}`;
        if (this.stage === "end") return "cancelled before the END record went out";
        const shown = cString(this.module, this.module._web_shown_name());
        return sending
            ? `cancelled: ${shown} was not sent completely`
            : `cancelled: ${shown} was not received; nothing of it was kept`;
    }

    async askReplace(name) {
        if (typeof this.replace === "function") return Boolean(await this.replace(name));
        return Boolean(this.replace);
    }

    progressed(status, transmitted, hlength, length, recordName) {
        const header = status === ST_SENDING_HEADER || status === ST_RECEIVING_HEADER;
        const payload = status === ST_SENDING_DATA || status === ST_RECEIVING_DATA;
        if (!header && !payload) return;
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
