// SPDX-License-Identifier: MIT
// zip.js: a zip archive of files stored as they are (no compression), as
// every unzip tool reads one: a local header and the bytes of each file, then
// the central directory and its end record.
//
//     import { zipFiles } from "./zip.js";
//     const bytes = zipFiles([{ name: "A.val", bytes: Uint8Array }], new Date());

let crcTable = null;

/** The CRC-32 of `bytes` (the zip's, reflected, polynomial 0xEDB88320). */
export function crc32(bytes) {
    if (!crcTable) {
        crcTable = new Uint32Array(256);
        for (let n = 0; n < 256; n++) {
            let c = n;
            for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
            crcTable[n] = c >>> 0;
        }
    }
    let crc = 0xffffffff;
    for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
    return (crc ^ 0xffffffff) >>> 0;
}

// The time and date fields of a zip entry: local time, two-second steps,
// years from 1980.
function dosTime(date) {
    const year = Math.min(Math.max(date.getFullYear(), 1980), 2107);
    return {
        time: (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
        date: ((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate(),
    };
}

const LOCAL = 0x04034b50;
const CENTRAL = 0x02014b50;
const END = 0x06054b50;
const VERSION = 20; // 2.0: what a stored entry needs
const UTF8_NAMES = 0x0800;

/**
 * The bytes of a zip archive that holds `files` ([{ name, bytes }]) stored
 * as they are, each dated `date`. Archives of this kind hold up to 65535
 * files and 4 GiB in all, far more than a device keeps.
 */
export function zipFiles(files, date = new Date()) {
    const { time, date: day } = dosTime(date);
    const entries = files.map(({ name, bytes }) => ({
        name: new TextEncoder().encode(name),
        bytes,
        crc: crc32(bytes),
    }));
    let size = 22;
    for (const e of entries) size += 30 + e.name.length + e.bytes.length + 46 + e.name.length;
    const out = new Uint8Array(size);
    const view = new DataView(out.buffer);
    let at = 0;
    const u16 = (v) => {
        view.setUint16(at, v, true);
        at += 2;
    };
    const u32 = (v) => {
        view.setUint32(at, v, true);
        at += 4;
    };
    const put = (bytes) => {
        out.set(bytes, at);
        at += bytes.length;
    };
    // The fields a local header and a central one share, from "version needed" on.
    const common = (e) => {
        u16(VERSION);
        u16(UTF8_NAMES);
        u16(0); // stored
        u16(time);
        u16(day);
        u32(e.crc);
        u32(e.bytes.length);
        u32(e.bytes.length);
        u16(e.name.length);
        u16(0); // no extra field
    };
    for (const e of entries) {
        e.offset = at;
        u32(LOCAL);
        common(e);
        put(e.name);
        put(e.bytes);
    }
    const directory = at;
    for (const e of entries) {
        u32(CENTRAL);
        u16(VERSION); // made by: plain zip 2.0
        common(e);
        u16(0); // no comment
        u16(0); // disk 0
        u16(0); // internal attributes
        u32(0); // external attributes
        u32(e.offset);
        put(e.name);
    }
    const directorySize = at - directory;
    u32(END);
    u16(0);
    u16(0);
    u16(entries.length);
    u16(entries.length);
    u32(directorySize);
    u32(directory);
    u16(0); // no comment
    return out;
}
