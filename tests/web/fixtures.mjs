// SPDX-License-Identifier: MIT
// Records of the kinds the device keeps and sends, as record files (header
// block, then payload), built from their header blocks as a device sends
// them. Text records and single values are put in a store by the velmo tool
// itself (putWithTool), so that no fixture is made by the code under test.
import fsp from "node:fs/promises";
import path from "node:path";

import { startPeer, velmo } from "./harness.mjs";

const FILL = 0xff;
const NAME_OFFSET = 10;

export function pattern(n, seed = 7) {
    return Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);
}

function bytesOf(text) {
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

/** A block of `length` bytes: `start`, then 0xFF, the name at bytes 10-17. */
export function block(start, length, name = "") {
    const b = new Uint8Array(length).fill(FILL);
    b.set(typeof start === "string" ? bytesOf(start) : start);
    b.set(bytesOf(name), NAME_OFFSET);
    return b;
}

export function concat(...parts) {
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
        all.set(p, at);
        at += p.length;
    }
    return all;
}

function shortProgram(second, name, size) {
    const b = block("P" + second, 39, name);
    b[2] = b[3] = 0x00;
    if (size !== undefined) b[4] = size;
    return b;
}

/** `b` with its check byte, as a device that writes one sends a 49-byte block. */
function sealed(b) {
    let sum = 0;
    for (let i = 0; i < b.length - 1; i++) sum += b[i];
    b[b.length - 1] = (0x100 - (sum & 0xff)) & 0xff;
    return b;
}

function withSizeField(b, n) {
    b[8] = (n + 2) >> 8;
    b[9] = (n + 2) & 0xff;
    return b;
}

/** Record files of the kinds the library does not build, by the tool's file names. */
export const deviceRecords = {
    "SCREEN.dc": concat(block("DC@", 39, "SCREEN"), pattern(3075)), // exchanges after 1024, 2048
    "PICT.dd": concat(block("DD@", 39, "PICT"), pattern(10000)),
    "PROGPZ.p": concat(shortProgram("Z", "PROG"), pattern(242, 3)), // exchange after 189
    "SHORTPA.p": concat(shortProgram("A", "SHORT", 40), pattern(38, 5)),
    "FN1.fnc": concat(sealed(withSizeField(block("FNC", 49, "FN1"), 300)), pattern(300, 11)),
    "record.mem": concat(block("BUTYPEA02", 39), pattern(32768, 13)), // a backup
};

/** Writes `records` ({ fileName: bytes }) into the folder `store`. */
export async function writeRecords(store, records) {
    for (const [name, bytes] of Object.entries(records)) {
        await fsp.writeFile(path.join(store, name), bytes);
    }
}

/**
 * Sends a text record and single values into `store` with the velmo tool:
 * text { name, file }, values ["A=42", ...].
 */
export async function putWithTool(store, { text, values = [] }) {
    const peer = await startPeer({ store, role: "receive", sessions: 1 });
    try {
        const args = ["send", peer.path, "--quiet"];
        if (text) args.push("--text", text.name, text.file);
        for (const value of values) args.push("--value", value);
        const result = await velmo(args);
        if (result.code !== 0) throw new Error(`velmo send failed: ${result.stderr}`);
        await peer.finished();
    } finally {
        await peer.stop();
    }
}

/** The files of a folder, { name: bytes }, names sorted. */
export async function filesOf(dir) {
    const out = {};
    for (const name of (await fsp.readdir(dir)).sort()) {
        out[name] = new Uint8Array(await fsp.readFile(path.join(dir, name)));
    }
    return out;
}
