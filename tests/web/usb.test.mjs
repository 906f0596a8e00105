// SPDX-License-Identifier: MIT
// The page without Web Serial, through a USB serial adapter of each chip
// family (tests/web/usb-fake.mjs) with the virtual device behind it: every
// kind of record in and out byte for byte, a chip that refuses a request, an
// adapter unplugged in the middle of a record, and a line set wrong.
import assert from "node:assert/strict";
import fsp from "node:fs/promises";
import path from "node:path";
import { before, describe, test } from "node:test";

import { fuzzOne } from "../../fuzz/web_usb_fuzz.mjs";
import { driverOf } from "../../web/usb.js";
import { deviceRecords, filesOf, pattern, putWithTool, writeRecords } from "./fixtures.mjs";
import { startPeer, testRig, velmo } from "./harness.mjs";
import { CHIPS, openUsbPage } from "./usb-fake.mjs";
import { User } from "./user.mjs";

const rig = testRig();
const { cleanups, folder } = rig;
let store;
let kept;

// A device's store of every kind, and what velmo receive keeps of it.
before(async () => {
    store = await folder();
    const note = path.join(await folder(), "note.txt");
    await fsp.writeFile(note, pattern(3000, 1));
    await putWithTool(store, { text: { name: "NOTE", file: note }, values: ["V=7"] });
    await writeRecords(store, deviceRecords);
    const tool = await startPeer({ store, role: "send", sessions: 1 });
    const toolDir = await folder();
    const result = await velmo(["receive", tool.path, "--quiet", "--dir", toolDir]);
    await tool.stop();
    assert.equal(result.code, 0, result.stderr);
    kept = await filesOf(toolDir);
});

// A page with an adapter of `chip`, connected, with `peerOptions`' device behind it.
async function connected(chip, peerOptions) {
    const peer = await startPeer(peerOptions);
    cleanups.push(() => peer.stop());
    const { page, bridge, problems } = await openUsbPage(rig.browser, rig.server.url, chip);
    cleanups.push(() => page.close());
    bridge.device = peer.path;
    const user = new User(page);
    await user.connect();
    return { page, bridge, peer, user, problems };
}

// The files' bytes, in an order of their own.
const contents = (files) =>
    Object.values(files)
        .map((bytes) => Buffer.from(bytes).toString("hex"))
        .sort();

const adapterProblems = (page) => page.evaluate(() => globalThis.__usbProblems);

const GONE_HINT = ": is the cable plugged in? connect to its port again";

for (const chip of CHIPS) {
    describe(`through a ${chip} adapter`, () => {
        test("every kind comes in as velmo receive keeps it, and goes back out as the device had it", async () => {
            const { page, bridge, peer, user, problems } = await connected(chip, {
                store,
                role: "send",
                sessions: 1,
            });
            assert.match(
                await page.$eval("#port-state", (s) => s.textContent),
                new RegExp(
                    `^Connected to port \\d+, a USB serial adapter \\(USB [0-9a-f:]+\\) through WebUSB \\(${chip} driver\\)`,
                ),
            );
            assert.match(await user.receive(), /^received \d+ records until END$/);
            await peer.stop();
            const offered = await user.offeredFiles();
            const received = Object.fromEntries(
                Object.entries(offered).filter(([name]) => !name.includes("-payload.")),
            );
            assert.deepEqual(Object.keys(received).sort(), Object.keys(kept).sort());
            for (const name of Object.keys(kept))
                assert.deepEqual(received[name], kept[name], name);

            const files = await folder();
            await writeRecords(files, received);
            const back = await folder();
            const device = await startPeer({ store: back, role: "receive", sessions: 1 });
            cleanups.push(() => device.stop());
            bridge.device = device.path;
            await user.chooseFiles(Object.keys(received).map((name) => path.join(files, name)));
            const count = Object.keys(received).length;
            assert.equal(await user.send(), `sent ${count} of ${count} records, then END`);
            await device.finished();
            // The device names what it keeps its own way (a backup has no name).
            assert.deepEqual(contents(await filesOf(back)), contents(await filesOf(store)));

            assert.deepEqual(await adapterProblems(page), []);
            assert.deepEqual(problems, []);
            if (chip === "FTDI") {
                // Packets of status bytes alone came while the line was idle, and
                // transfers of several packets while a record came in.
                const counts = await page.evaluate(() => globalThis.__usbCounts);
                assert.ok(counts.statusOnly > 0, "no packet of status bytes alone");
                assert.ok(counts.manyPackets > 0, "no transfer of several packets");
            }
        });
    });
}

describe("an adapter that fails", () => {
    // The request of each chip that sets the line, which the chip then stalls.
    const stalls = [
        ["CDC-ACM", "SET_LINE_CODING", "SET_LINE_CODING"],
        ["FTDI", "SET_DATA", "SET_DATA"],
        ["CP210x", "IFC_ENABLE", "IFC_ENABLE"],
        ["CH34x", "WRITE_REGISTERS", "baud rate"],
    ];
    for (const [chip, request, words] of stalls) {
        test(`a ${chip} chip that stalls ${request}: the transfer ends as for a port that went away, and the next one goes`, async () => {
            const store = await folder();
            const { page, peer, user } = await connected(chip, {
                store,
                role: "receive",
                sessions: 1,
            });
            await user.addValue("A", 42);
            await page.evaluate((name) => (globalThis.__usbStall = name), request);
            assert.equal(
                await user.send(),
                `the device went away (the USB adapter refused its ${words} request (stall))${GONE_HINT}`,
            );
            await page.evaluate(() => (globalThis.__usbStall = ""));
            assert.equal(await user.send(), "sent 1 of 1 record, then END");
            await peer.finished();
            assert.deepEqual(Object.keys(await filesOf(store)), ["A.val"]);
        });
    }

    // A page of `chip` receiving a backup from a device that sends at line
    // speed, once a hundred bytes or more of it are in.
    async function receivingMidway(chip) {
        const store = await folder();
        await writeRecords(store, { "record.mem": deviceRecords["record.mem"] });
        const session = await connected(chip, { store, role: "send", sessions: 1, pace: true });
        await session.user.start("receive");
        await session.page.waitForFunction(
            () =>
                /\b[1-9]\d{2,}\/32768 B/.test(
                    document.querySelector("#incoming")?.textContent ?? "",
                ),
            { timeout: 20_000 },
        );
        return session;
    }

    test("a bulk-in endpoint that stalls in the middle of a record: the page says the device went away, and why", async () => {
        const { page, user } = await receivingMidway("FTDI");
        await page.evaluate(() => (globalThis.__usbStall = "bulk in"));
        assert.equal(
            await user.finished(),
            `the device went away (the USB adapter's bulk-in endpoint reports stall)${GONE_HINT}`,
        );
    });

    for (const chip of CHIPS) {
        test(`a ${chip} adapter unplugged in the middle of a record: the page says the device went away`, async () => {
            const { page, user } = await receivingMidway(chip);
            await page.evaluate(async () => {
                const { usbSerial } = await import("./usb.js");
                globalThis.__disconnects = [];
                usbSerial().addEventListener("disconnect", (e) =>
                    globalThis.__disconnects.push(e.target.chip),
                );
            });
            await page.evaluate(() => globalThis.__usbUnplug());
            assert.equal(
                await user.finished(),
                `the device went away (the serial port closed)${GONE_HINT}`,
            );
            assert.deepEqual(await page.evaluate(() => globalThis.__disconnects), [chip]);
        });
    }

    test("a bulk-out endpoint that stalls in the middle of a record sent: the page says the device went away, and why", async () => {
        const { page, user } = await connected("CP210x", {
            store: await folder(),
            role: "receive",
            sessions: 1,
            pace: true,
        });
        await user.dropFiles([{ name: "long.txt", bytes: pattern(3000, 2) }]);
        await user.start("send");
        await page.waitForFunction(
            () =>
                /\b[1-9]\d{2,}\/3000 B/.test(
                    document.querySelector("#outgoing")?.textContent ?? "",
                ),
            { timeout: 20_000 },
        );
        await page.evaluate(() => (globalThis.__usbStall = "bulk out"));
        assert.equal(
            await user.finished(),
            `the device went away (the USB adapter's bulk-out endpoint reports stall)${GONE_HINT}`,
        );
    });

    // What the port says to a use it cannot serve and to an adapter that
    // fails as it opens: [chip, what the test does, what the port answers].
    const portCases = [
        ["FTDI", "open an open port", "InvalidStateError: The port is already open. (open)"],
        ["FTDI", "close a closed port", "InvalidStateError: The port is already closed. (closed)"],
        [
            "FTDI",
            "close a port whose stream is locked",
            "InvalidStateError: The port's streams are still locked. (open)",
        ],
        [
            "CP210x",
            "open an adapter that a driver of the system holds",
            "NetworkError: the USB adapter 10c4:ea60 cannot be opened (Unable to claim interface.) (closed)",
        ],
        [
            "FTDI",
            "open an adapter whose SET_DATA transfer fails",
            "NetworkError: the USB adapter failed its SET_DATA request (A transfer error has occurred.) (closed)",
        ],
        [
            "CH34x",
            "open an adapter whose READ_VERSION transfer fails",
            "NetworkError: the USB adapter failed its read version request (A transfer error has occurred.) (closed)",
        ],
        [
            "CH34x",
            "open an adapter that stalls READ_VERSION",
            "NetworkError: the USB adapter refused its read version request (stall) (closed)",
        ],
        ["CP210x", "ask for the adapter by its ids", "chosen: CP210x"],
        [
            "CP210x",
            "ask for an adapter of other ids",
            "NotFoundError: No device selected. (closed)",
        ],
    ];
    test("the port refuses what it cannot do, and an adapter that fails as it opens leaves it closed", async () => {
        for (const [chip, action, answer] of portCases) {
            const { page } = await openUsbPage(rig.browser, rig.server.url, chip);
            cleanups.push(() => page.close());
            const outcome = await page.evaluate(async (action) => {
                const { LINE_SETTINGS } = await import("./velmo.js");
                const { usbSerial } = await import("./usb.js");
                const serial = usbSerial();
                const [port] = await serial.getPorts();
                const actions = {
                    "open an open port": async () => {
                        await port.open(LINE_SETTINGS);
                        await port.open(LINE_SETTINGS);
                    },
                    "close a closed port": () => port.close(),
                    "close a port whose stream is locked": async () => {
                        await port.open(LINE_SETTINGS);
                        port.readable.getReader();
                        await port.close();
                    },
                    "open an adapter that a driver of the system holds": () => {
                        globalThis.__usbClaimed = true;
                        return port.open(LINE_SETTINGS);
                    },
                    "open an adapter whose SET_DATA transfer fails": () => {
                        globalThis.__usbFail = "SET_DATA";
                        return port.open(LINE_SETTINGS);
                    },
                    "open an adapter whose READ_VERSION transfer fails": () => {
                        globalThis.__usbFail = "READ_VERSION";
                        return port.open(LINE_SETTINGS);
                    },
                    "open an adapter that stalls READ_VERSION": () => {
                        globalThis.__usbStall = "READ_VERSION";
                        return port.open(LINE_SETTINGS);
                    },
                    "ask for the adapter by its ids": async () => {
                        const { usbVendorId, usbProductId } = port.getInfo();
                        const chosen = await serial.requestPort({
                            filters: [{ usbVendorId, usbProductId }],
                        });
                        return `chosen: ${chosen === port ? chosen.chip : "another port"}`;
                    },
                    "ask for an adapter of other ids": () =>
                        serial.requestPort({ filters: [{ usbVendorId: 1, usbProductId: 2 }] }),
                };
                try {
                    return await actions[action]();
                } catch (e) {
                    return `${e.name}: ${e.message} (${port.readable ? "open" : "closed"})`;
                }
            }, action);
            assert.equal(outcome, answer, `${chip}: ${action}`);
        }
    });

    test("each chip refuses a line other than 9600 8N2, and the port does not open", async () => {
        for (const chip of CHIPS) {
            const { page } = await openUsbPage(rig.browser, rig.server.url, chip);
            cleanups.push(() => page.close());
            const outcome = await page.evaluate(async () => {
                const { usbSerial } = await import("./usb.js");
                const [port] = await usbSerial().getPorts();
                const line = { baudRate: 19200, dataBits: 8, stopBits: 2, parity: "none" };
                const failure = await port.open(line).then(
                    () => null,
                    (e) => e.name,
                );
                return { failure, readable: port.readable };
            });
            assert.deepEqual(outcome, { failure: "NetworkError", readable: null }, chip);
            assert.deepEqual(
                (await adapterProblems(page)).filter((p) => /set baudRate to 19[12]\d\d/.test(p))
                    .length,
                1,
                chip,
            );
        }
    });
});

test("the drivers' parsers and divisors hold for the fuzzer's seeds", () => {
    // 3 and 2109 once found divisors the chips cannot run at (below 2 for
    // FTDI, 3 % off); the rest are a first few hundred of any.
    for (const seed of [3, 2109, ...Array.from({ length: 300 }, (_, i) => i + 1)]) fuzzOne(seed);
});

test("the driver is chosen by the adapter's ids, or by the serial class, and only with bulk endpoints both ways", () => {
    const bulk = [
        { endpointNumber: 1, direction: "in", type: "bulk", packetSize: 64 },
        { endpointNumber: 2, direction: "out", type: "bulk", packetSize: 64 },
    ];
    const only = (direction) => bulk.filter((e) => e.direction === direction);
    const usbInterface = (interfaceNumber, interfaceClass, interfaceSubclass, endpoints) => ({
        interfaceNumber,
        alternate: { interfaceClass, interfaceSubclass, endpoints },
    });
    const device = (vendorId, productId, ...interfaces) => ({
        vendorId,
        productId,
        configuration: { interfaces },
    });
    const vendorChip = [usbInterface(0, 0xff, 0xff, bulk)];
    const acm = [usbInterface(0, 0x02, 0x02, []), usbInterface(1, 0x0a, 0x00, bulk)];
    const cases = [
        ["an FT232R", device(0x0403, 0x6001, ...vendorChip), "FTDI"],
        ["a CP2102", device(0x10c4, 0xea60, ...vendorChip), "CP210x"],
        ["a CH340", device(0x1a86, 0x7523, ...vendorChip), "CH34x"],
        ["a device of the serial class", device(0x2e8a, 0x000a, ...acm), "CDC-ACM"],
        ["an FTDI product that is no serial adapter", device(0x0403, 0x1234, ...vendorChip), null],
        ["a device of another class", device(0x2e8a, 0x000a, usbInterface(0, 0x03, 0, bulk)), null],
        ["the serial class with no data interface", device(0x2e8a, 1, acm[0]), null],
        [
            "a chip with no bulk-out endpoint",
            device(0x0403, 0x6001, usbInterface(0, 0xff, 0xff, only("in"))),
            null,
        ],
        [
            "a device not configured",
            { vendorId: 0x0403, productId: 0x6001, configuration: null },
            null,
        ],
    ];
    for (const [label, description, chip] of cases)
        assert.equal(driverOf(description)?.name ?? null, chip, label);
});
