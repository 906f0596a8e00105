// SPDX-License-Identifier: MIT
// Fuzzes what the page's USB drivers (web/usb.js) make of what a chip or a
// caller hands them: FTDI bulk-in bytes (status bytes stripped from every
// packet), device descriptions (which driver, which endpoints), open()
// options, and the baud divisors of the FTDI and CH34x chips. Each execution
// draws its input from a seeded generator, so that a seed replays it; every
// outcome is checked against what it must be, and anything else throws.
//
//   node fuzz/web_usb_fuzz.mjs [EXECUTIONS] [FIRST_SEED]     (default: 100000 1)
//   node fuzz/web_usb_fuzz.mjs --seconds SECONDS [FIRST_SEED]
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

import { ch34xDivisor, driverOf, ftdiDivisor, ftdiPayload, lineOptions } from "../web/usb.js";

/**
 * A generator of numbers in [0, 1) from `seed` (mulberry32). Its bytes()
 * are a view of one buffer that the next call fills again: a target reads
 * them before it draws more. One generator is seeded again for each input
 * rather than made afresh, so that an execution allocates next to nothing.
 */
export function generator(seed) {
    let state = seed >>> 0;
    let scratch = new Uint8Array(4096);
    const next = () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const below = (n) => Math.floor(next() * n);
    return {
        below,
        pick: (list) => list[below(list.length)],
        bytes(n) {
            if (n > scratch.length) scratch = new Uint8Array(n);
            for (let i = 0; i < n; i++) scratch[i] = Math.floor(next() * 256);
            return scratch.subarray(0, n);
        },
        reseed(again) {
            state = again >>> 0;
        },
    };
}

// FTDI bulk-in bytes: the data are exactly the bytes after the first two of
// each packet, in order, whatever the length and the packet size.
function ftdiPackets(random) {
    const packetSize = random.pick([0, 1, 2, 3, 8, 64, 512, random.below(600)]);
    const bytes = random.bytes(random.below(4 * 512 + 3));
    if (packetSize <= 2) {
        assert.throws(() => ftdiPayload(bytes, packetSize), RangeError);
        return;
    }
    const data = ftdiPayload(bytes, packetSize);
    let length = 0;
    for (let start = 0; start < bytes.length; start += packetSize) {
        for (let i = start + 2; i < Math.min(start + packetSize, bytes.length); i++) {
            if (data[length++] !== bytes[i]) length = -1;
            if (length < 0) break;
        }
        if (length < 0) break;
    }
    if (length !== data.length) {
        // Told the way assert tells it, from the slow but plain reckoning.
        const expected = [];
        for (let start = 0; start < bytes.length; start += packetSize)
            expected.push(...bytes.subarray(start + 2, Math.min(start + packetSize, bytes.length)));
        assert.deepEqual(Array.from(data), expected);
    }
}

// The divisors: a rate either refused (TypeError) or set within 3 %, read
// back as the chip reads its registers.
function divisors(random) {
    const baudRate = random.pick([
        random.below(4_000_000) + 1,
        random.below(20_000) + 1,
        9600,
        0,
        -1,
        300 + random.below(10),
    ]);
    const within = (actual) =>
        assert.ok(Math.abs(actual - baudRate) <= baudRate * 0.03, `${actual} for ${baudRate}`);
    try {
        const { value, index } = ftdiDivisor(baudRate);
        const whole = value & 0x3fff;
        const eighths = [0, 4, 2, 1, 3, 5, 6, 7][(value >> 14) | ((index & 1) << 2)];
        if (whole < 2) assert.equal(eighths, 0);
        within([3_000_000, 2_000_000][whole] ?? 3_000_000 / (whole + eighths / 8));
    } catch (e) {
        if (!(e instanceof TypeError)) throw e;
    }
    try {
        const { prescaler, divisor } = ch34xDivisor(baudRate);
        assert.ok(divisor >= 0 && divisor <= 254 && (prescaler & 0x80) !== 0);
        within(12_000_000 / ([1024, 128, 16, 2][prescaler & 3] * (256 - divisor)));
    } catch (e) {
        if (!(e instanceof TypeError)) throw e;
    }
}

// A device description of any shape: a driver that takes it has bulk
// endpoints both ways on an interface the description has.
function descriptions(random) {
    const endpoint = () => ({
        endpointNumber: random.below(16),
        direction: random.pick(["in", "out", undefined]),
        type: random.pick(["bulk", "interrupt", "isochronous"]),
        packetSize: random.pick([8, 64, 512]),
    });
    const usbInterface = (interfaceNumber) => {
        const alternate = random.pick([
            undefined,
            {
                interfaceClass: random.pick([0x02, 0x0a, 0xff, random.below(256)]),
                interfaceSubclass: random.pick([0x02, 0, random.below(256)]),
                endpoints: random.pick([
                    undefined,
                    [],
                    Array.from({ length: random.below(4) }, endpoint),
                ]),
            },
        ]);
        return { interfaceNumber, alternate, alternates: alternate ? [alternate] : [] };
    };
    const device = {
        vendorId: random.pick([0x0403, 0x10c4, 0x1a86, 0x0483, random.below(0x10000)]),
        productId: random.pick([0x6001, 0x6015, 0xea60, 0x7523, random.below(0x10000)]),
        configuration: random.pick([
            null,
            undefined,
            { interfaces: Array.from({ length: random.below(4) }, (_, i) => usbInterface(i)) },
        ]),
        configurations: random.pick([undefined, []]),
    };
    const driver = driverOf(device);
    if (!driver) return;
    const numbers = device.configuration.interfaces.map((i) => i.interfaceNumber);
    for (const number of driver.claimed(device)) assert.ok(numbers.includes(number));
    const { in: bulkIn, out: bulkOut } = driver.endpoints(device);
    const found = `${bulkIn.type} ${bulkIn.direction}, ${bulkOut.type} ${bulkOut.direction}`;
    assert.equal(found, "bulk in, bulk out");
}

// open() options of any kind: taken as a line the drivers can set, or a TypeError.
function options(random) {
    const any = () =>
        random.pick([
            undefined,
            null,
            0,
            1,
            2,
            7,
            8,
            9600,
            "8",
            "none",
            "odd",
            "hardware",
            1.5,
            NaN,
        ]);
    const given = {
        baudRate: random.pick([9600, 115200, any()]),
        dataBits: random.pick([8, any()]),
        stopBits: random.pick([2, any()]),
        parity: random.pick(["none", "even", any()]),
        flowControl: random.pick(["none", any()]),
    };
    let line;
    try {
        line = lineOptions(given);
    } catch (e) {
        if (!(e instanceof TypeError)) throw e;
        return;
    }
    assert.ok(Number.isInteger(line.baudRate) && line.baudRate > 0);
    assert.ok([7, 8].includes(line.dataBits) && [1, 2].includes(line.stopBits));
    assert.ok(["none", "odd", "even"].includes(line.parity) && line.flowControl === "none");
}

const TARGETS = [ftdiPackets, divisors, descriptions, options];

const random = generator(0);

/** One execution of every target with the input of `seed`; throws what it found. */
export function fuzzOne(seed) {
    for (let i = 0; i < TARGETS.length; i++) {
        random.reseed(seed * TARGETS.length + i);
        TARGETS[i](random);
    }
}

// Runs from `first` until `executions` are done or `seconds` have passed,
// and gives the executions done. A refused input's error carries no stack
// (taking one cost a fifth of the time); the failing seed runs once more
// with stacks to be told in full.
function fuzzFrom(first, executions, seconds) {
    const stackTraceLimit = Error.stackTraceLimit;
    Error.stackTraceLimit = 0;
    const deadline = performance.now() + seconds * 1000;
    let seed = first;
    try {
        while (seed < first + executions) {
            // The clock is read once every thousand executions.
            const end = Math.min(first + executions, seed + 1000);
            for (; seed < end; seed++) fuzzOne(seed);
            if (performance.now() > deadline) break;
        }
    } catch {
        Error.stackTraceLimit = stackTraceLimit;
        console.error(
            `web_usb_fuzz: seed ${seed} fails (replay: node ${process.argv[1]} 1 ${seed})`,
        );
        fuzzOne(seed);
        throw new Error(`seed ${seed} failed only without stacks`);
    }
    Error.stackTraceLimit = stackTraceLimit;
    return seed - first;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const timed = process.argv[2] === "--seconds";
    const args = process.argv.slice(timed ? 3 : 2);
    const seconds = timed ? Number(args.shift()) : Infinity;
    const executions = timed ? Infinity : Number(args.shift() ?? 100_000);
    const first = Number(args.shift() ?? 1);
    const started = performance.now();
    const done = fuzzFrom(first, executions, seconds);
    const took = (performance.now() - started) / 1000;
    console.log(
        `web_usb_fuzz: ${done} executions of ${TARGETS.length} targets in ${took.toFixed(2)} s, ` +
            `${Math.round(done / took)} executions/s (seeds ${first} to ${first + done - 1})`,
    );
}
