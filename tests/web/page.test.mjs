// SPDX-License-Identifier: MIT
// The page in headless Chromium against the virtual device, through a serial
// port bridged to the device's pseudo-terminal. Each case is what a person
// does on the page; the outcome is compared with the device's store and
// with what the velmo tool does on the same line.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fsp from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { concat, deviceRecords, filesOf, pattern, putWithTool, writeRecords } from "./fixtures.mjs";
import { artifactDir, axeViolations, openPage, startPeer, testRig, velmo } from "./harness.mjs";
import { User } from "./user.mjs";

// The shortest line time-out, for cases that wait on one.
const SHORTEST_TIMEOUT = 1;

const rig = testRig();
const { cleanups, folder } = rig;

before(async () => {
    await fsp.mkdir(artifactDir, { recursive: true });
});

// A page connected to a device started with `peerOptions`.
async function connected(peerOptions, { timeout } = {}) {
    const peer = await startPeer(peerOptions);
    cleanups.push(() => peer.stop());
    const { page, bridge, problems } = await openPage(rig.browser, rig.server.url);
    cleanups.push(() => page.close());
    bridge.device = peer.path;
    const user = new User(page);
    await user.connect({ timeout });
    return { page, bridge, peer, user, problems };
}

// The line the velmo tool prints for a failure, without its "velmo: ".
function toolMessage(result) {
    const line = result.stderr.trim().split("\n").at(-1) ?? "";
    return line.replace(/^velmo: /, "");
}

// Unpacks a zip with Python's zipfile, which checks every entry's CRC-32
// and sizes against the central directory; resolves to its files.
async function unzipped(zipFile) {
    const dir = await folder();
    const script = [
        "import sys, zipfile",
        "archive = zipfile.ZipFile(sys.argv[1])",
        "bad = archive.testzip()",
        "assert bad is None, 'damaged entry: ' + bad",
        "archive.extractall(sys.argv[2])",
    ].join("\n");
    await promisify(execFile)("python3", ["-c", script, zipFile, dir]);
    return filesOf(dir);
}

function withoutHeader(recordFile, payloadSize) {
    return recordFile.slice(recordFile.length - payloadSize);
}

describe("a round trip", () => {
    test("a text file, a value and a record file go to the device and come back byte for byte", async () => {
        const store = await folder();
        const text = new TextEncoder().encode("A text of the round trip.\n".repeat(40));
        const { page, bridge, peer, user, problems } = await connected({
            store,
            role: "receive",
            sessions: 1,
        });

        await user.dropFiles([{ name: "notes.txt", bytes: text }]);
        await user.setTextName(0, "ROUND");
        await user.addValue("A", 42);
        // A kind the library does not build goes out with its own block.
        const files = await folder();
        await fsp.writeFile(path.join(files, "FN1.fnc"), deviceRecords["FN1.fnc"]);
        await user.chooseFiles([path.join(files, "FN1.fnc")]);
        assert.equal(await user.send(), "sent 3 of 3 records, then END");
        await peer.finished();

        const stored = await filesOf(store);
        assert.deepEqual(Object.keys(stored), ["A.val", "FN1.fnc", "ROUND.txt"]);
        assert.deepEqual(withoutHeader(stored["ROUND.txt"], text.length), text);
        assert.deepEqual(stored["FN1.fnc"], deviceRecords["FN1.fnc"]);

        const back = await startPeer({ store, role: "send", sessions: 1 });
        cleanups.push(() => back.stop());
        bridge.device = back.path;
        assert.equal(await user.receive(), "received 3 records until END");
        const rows = await user.rows("incoming");
        assert.deepEqual(
            rows.map(({ kind, name, size, value }) => [kind, name, size, value]),
            [
                ["VAL/VM", "'A'", "14 B", "42"],
                ["FNC", "'FN1'", "300 B", ""],
                ["TXT/PG", "'ROUND'", `${text.length} B`, ""],
            ],
        );
        const offered = await user.offeredFiles();
        assert.deepEqual(offered["ROUND-payload.txt"], text);
        for (const name of Object.keys(stored)) assert.deepEqual(offered[name], stored[name], name);
        const saved = await folder();
        assert.deepEqual(await user.download(rig.browser, saved, "FN1.fnc"), stored["FN1.fnc"]);
        assert.deepEqual(await user.download(rig.browser, saved, "ROUND-payload.txt"), text);

        // Each session's trace opens with its start; its times count from there.
        const trace = (await user.trace()).split("\n");
        const opening = /^---- (send|receive), started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ----$/;
        const starts = trace.flatMap((line, i) => (opening.test(line) ? [i] : []));
        assert.deepEqual(
            starts.map((i) => trace[i].match(opening)[1]),
            ["send", "receive"],
        );
        for (const i of starts) {
            const first = Number.parseFloat(trace[i + 1]);
            assert.ok(first >= 0 && first < 5, `the session's first line is at ${trace[i + 1]}`);
        }
        assert.match(trace.join("\n"), /end of the exchange/);
        await page.screenshot({ path: path.join(artifactDir, "round-trip.png"), fullPage: true });
        assert.deepEqual(problems, []);
    });
});

describe("files the page refuses as they are added", () => {
    // Each file as a user drops it: refused on its row with the core's
    // reason, or taken; nothing refused reaches the device.
    const endBlock = new Uint8Array(49).fill(0xff);
    endBlock.set([0x45, 0x4e, 0x44]); // "END"
    const files = [
        {
            label: "a record file one byte short",
            name: "FN1.fnc",
            bytes: deviceRecords["FN1.fnc"].slice(0, -1),
            reason: /^not a record file: its header block announces 300 payload bytes but 299 follow$/,
        },
        {
            label: "an END record",
            name: "END.end",
            bytes: endBlock,
            reason: /^an END record is not sent/,
        },
        {
            // Its first bytes start a kind of record, but its name is no record file's.
            label: "a plain file that starts like a record",
            name: "notes.md",
            bytes: new TextEncoder().encode("ENGLISH NOTES\n"),
            reason: null,
        },
    ];

    test("each is refused with the core's reason on its row, or goes as a text", async () => {
        const store = await folder();
        const { page, peer, user } = await connected({ store, role: "receive", sessions: 1 });
        await user.dropFiles(files.map(({ name, bytes }) => ({ name, bytes })));
        const rows = await page.$$eval("#outgoing tbody tr", (trs) =>
            trs.map((tr) => ({
                kind: tr.cells[0].querySelector(".code")?.textContent ?? "",
                note: tr.querySelector(".note")?.textContent ?? null,
            })),
        );
        for (const [i, file] of files.entries()) {
            if (file.reason === null) {
                assert.deepEqual(rows[i], { kind: "TXT/PG", note: null }, file.label);
            } else {
                assert.match(rows[i].note ?? "", file.reason, file.label);
            }
        }
        assert.match(await user.message(), /^END\.end: an END record is not sent/);
        assert.equal(await user.send(), "sent 1 of 1 record, then END");
        await peer.finished();
        assert.deepEqual(Object.keys(await filesOf(store)), ["notes.txt"]);
    });
});

describe("receiving", () => {
    // Every kind the device sends, in one session and as a value request.
    const sessions = [
        { label: "the store", prepare: (store) => prepareStore(store), peer: {} },
        { label: "a value request", prepare: async () => {}, peer: { faults: ["--request", "X"] } },
    ];

    async function prepareStore(store) {
        const note = path.join(await folder(), "note.txt");
        await fsp.writeFile(note, pattern(3000, 1));
        await putWithTool(store, { text: { name: "NOTE", file: note }, values: ["V=7"] });
        await writeRecords(store, deviceRecords);
    }

    for (const session of sessions) {
        test(`the page keeps what velmo receive keeps, byte for byte: ${session.label}`, async () => {
            const store = await folder();
            await session.prepare(store);
            const { peer, user, problems } = await connected({
                store,
                role: "send",
                sessions: 1,
                ...session.peer,
            });
            const message = await user.receive();
            assert.match(message, /^received \d+ records? until END$/);
            const downloads = await user.offeredFiles();
            await peer.stop();

            const tool = await startPeer({ store, role: "send", sessions: 1, ...session.peer });
            const toolDir = await folder();
            const result = await velmo(["receive", tool.path, "--quiet", "--dir", toolDir]);
            await tool.stop();
            assert.equal(result.code, 0, result.stderr);
            const kept = await filesOf(toolDir);

            const recordFiles = Object.fromEntries(
                Object.entries(downloads).filter(([name]) => !name.includes("-payload.")),
            );
            assert.deepEqual(Object.keys(recordFiles).sort(), Object.keys(kept).sort());
            for (const name of Object.keys(kept))
                assert.deepEqual(recordFiles[name], kept[name], name);
            // "Download all": one zip of the same record files.
            const saved = await folder();
            await user.download(rig.browser, saved, "velmo-records.zip", "#download-all");
            assert.deepEqual(await unzipped(path.join(saved, "velmo-records.zip")), kept);

            const rows = await user.rows("incoming");
            for (const row of rows) {
                const fileName = row.links[0];
                const size = Number.parseInt(row.size, 10);
                const payloadName = row.links[1];
                if (size > 0)
                    assert.deepEqual(downloads[payloadName], withoutHeader(kept[fileName], size));
            }
            assert.deepEqual(problems, []);
        });
    }

    test("each kind the core knows has its words, and no words are for a kind it does not know", async () => {
        const { page } = await openPage(rig.browser, rig.server.url);
        cleanups.push(() => page.close());
        const { words, formats, blocks, labels } = await page.evaluate(async () => {
            const { KIND_WORDS } = await import("./page.js");
            const { default: createVelmoModule } = await import("./velmo-module.js");
            const m = await createVelmoModule();
            const label = (format, datatype) =>
                m.ccall("web_kind_label", "string", ["number", "number"], [format, datatype]);
            // Codes are small numbers: 0-255 holds every one the core has.
            const codes = Array.from({ length: 256 }, (_, i) => i);
            const known = (text) => text !== "?";
            const formats = codes.filter((f) => known(label(f, 0))).map((f) => label(f, 0));
            // A datatype that names the block alone (a backup, the short 'P' block).
            const blocks = codes.map((d) => label(0, d)).filter(known);
            const labels = [0, ...codes.filter((f) => known(label(f, 0)))].flatMap((f) =>
                codes.map((d) => label(f, d)).filter(known),
            );
            return { words: Object.keys(KIND_WORDS), formats, blocks, labels };
        });
        assert.ok(formats.length >= 10 && blocks.length >= 2, `${formats} ${blocks}`);
        for (const kind of [...formats, ...blocks])
            assert.ok(words.includes(kind), `no words for ${kind}`);
        for (const word of words)
            assert.ok(labels.includes(word), `words for ${word}, no kind of the core`);
    });

    test("every kind shows its label, name, size and value, and the list fits a phone", async () => {
        const store = await folder();
        await prepareStore(store);
        const { page, user } = await connected({ store, role: "send", sessions: 1 });
        await user.receive();
        const rows = await user.rows("incoming");
        assert.deepEqual(
            rows.map(({ words, kind, name, size, value }) => [words, kind, name, size, value]),
            [
                ["function", "FNC", "'FN1'", "300 B", ""],
                ["program or text", "TXT/PG", "'NOTE'", "3000 B", ""],
                ["screen picture", "DD@", "'PICT'", "10000 B", ""],
                ["program or text", "P", "'PROGPZ'", "242 B", ""],
                ["colour screen", "DC@", "'SCREEN'", "3075 B", ""],
                ["program or text", "P", "'SHORTPA'", "38 B", ""],
                ["single value", "VAL/VM", "'V'", "14 B", "7"],
                ["memory backup", "BUTYPEA02", "(no name)", "32768 B", ""],
            ],
        );
        const trace = await user.trace();
        for (const after of [189, 1024, 2048]) {
            assert.match(trace, new RegExp(`intermediate exchange after payload byte ${after}\\b`));
        }
        await page.setViewport({ width: 360, height: 800 });
        const overflow = await page.evaluate(
            () => document.documentElement.scrollWidth - innerWidth,
        );
        assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone's screen`);
        await page.screenshot({ path: path.join(artifactDir, "phone.png"), fullPage: true });
    });
});

describe("a device that does not take the record", () => {
    // Each fault of the device, and the same words from the page as from the tool.
    const faults = [
        { label: "refuses", faults: ["--refuse"] },
        { label: "is full", faults: ["--memory-full"] },
        { label: "reports an error", faults: ["--error"] },
        { label: "answers out of place", faults: ["--unexpected"] },
        { label: "falls silent", faults: ["--silent-after", "30"], timeout: SHORTEST_TIMEOUT },
        { label: "is set to send", role: "send", faults: [] },
    ];

    for (const fault of faults) {
        test(`a device that ${fault.label}: the page says what the tool says`, async () => {
            const file = path.join(await folder(), "note.txt");
            await fsp.writeFile(file, "Some text.\n");
            const role = fault.role ?? "receive";
            const timeout = fault.timeout ?? 20;

            const tool = await startPeer({ role, sessions: 1, faults: fault.faults });
            const result = await velmo([
                "send",
                tool.path,
                "--quiet",
                "-t",
                String(timeout),
                "--text",
                "NOTE",
                file,
            ]);
            await tool.stop();
            assert.notEqual(result.code, 0);

            const { user } = await connected(
                { role, sessions: 1, faults: fault.faults },
                { timeout },
            );
            await user.chooseFiles([file]);
            await user.setTextName(0, "NOTE");
            assert.equal(await user.send(), toolMessage(result));
            const [row] = await user.rows("outgoing");
            assert.match(row.progress, /not sent/);
        });
    }

    test("a device that falls silent while sending: the message comes after one time-out", async () => {
        const store = await folder();
        await writeRecords(store, { "PICT.dd": deviceRecords["PICT.dd"] });
        const device = { store, role: "send", sessions: 1, faults: ["--silent-after", "500"] };
        const tool = await startPeer(device);
        const result = await velmo([
            "receive",
            tool.path,
            "--quiet",
            "-t",
            String(SHORTEST_TIMEOUT),
            "--dir",
            await folder(),
        ]);
        await tool.stop();
        assert.notEqual(result.code, 0);

        const { user } = await connected(device, { timeout: SHORTEST_TIMEOUT });
        const started = Date.now();
        const message = await user.receive();
        assert.equal(message, toolMessage(result));
        assert.match(message, /within 0\.1 s/);
        // The default time-out is 5 s; a wait anywhere near it would be a fault.
        assert.ok(Date.now() - started < 3000, `the failure took ${Date.now() - started} ms`);
        const [row] = await user.rows("incoming");
        assert.match(row.progress, /not received/);
    });

    // The user's answer, what the page then says, and which record the device keeps.
    const answers = [
        ["keep", "sent 0 of 1 record, then END", "the device's"],
        ["replace", "sent 1 of 1 record, then END", "the page's"],
    ];
    for (const [answer, message, which] of answers) {
        test(`a device that already has the record: the page asks, and on '${answer}' the device keeps ${which}`, async () => {
            const store = await folder();
            const kept = concat(deviceRecords["FN1.fnc"]);
            await writeRecords(store, { "FN1.fnc": kept });
            const { page, peer, user } = await connected({
                store,
                role: "receive",
                sessions: 1,
                faults: ["--ask"],
            });
            const file = path.join(await folder(), "FN1.fnc");
            const other = concat(deviceRecords["FN1.fnc"]);
            other[100] ^= 0xff;
            await fsp.writeFile(file, other);
            await user.chooseFiles([file]);
            await user.start("send");
            await page.waitForSelector("#confirm[open]", { timeout: 10_000 });
            assert.equal(
                await page.$eval("#confirm-text", (p) => p.textContent),
                "The device already has 'FN1': replace it?",
            );
            await page.click(`#confirm button[value=${answer}]`);
            assert.equal(await user.finished(), message);
            await peer.finished();
            assert.deepEqual((await filesOf(store))["FN1.fnc"], answer === "keep" ? kept : other);
        });
    }
});

// A page receiving the one record file `name` of `size` payload bytes from a
// device that sends at line speed, once a hundred bytes or more of it are in.
async function receivingMidway(name, size) {
    const store = await folder();
    await writeRecords(store, { [name]: deviceRecords[name] });
    const session = await connected({ store, role: "send", sessions: 1, pace: true });
    await session.user.start("receive");
    await session.page.waitForFunction(
        (size) =>
            new RegExp(`\\b[1-9]\\d{2,}/${size} B`).test(
                document.querySelector("#incoming tbody")?.textContent ?? "",
            ),
        { timeout: 20_000 },
        size,
    );
    return session;
}

test("a device that goes away in the middle of a record: the page says so", async () => {
    const { peer, user } = await receivingMidway("record.mem", 32768);
    await peer.stop();
    assert.equal(
        await user.finished(),
        "the device went away (the serial port closed): is the cable plugged in? connect to its port again",
    );
});

test("a framing error on the line does not end the transfer", async () => {
    const { bridge, user } = await receivingMidway("SCREEN.dc", 3075);
    bridge.lineError("FramingError");
    assert.equal(await user.finished(), "received 1 record until END");
    assert.deepEqual((await user.offeredFiles())["SCREEN.dc"], deviceRecords["SCREEN.dc"]);
});

describe("a port that will not serve", () => {
    // Steps of the page's own port, as a browser's port fails them.
    const faults = [
        {
            label: "the chooser closed with no port picked",
            before: () => {
                navigator.serial.requestPort = async () => {
                    throw new DOMException("No port selected by the user.", "NotFoundError");
                };
            },
            connected: false,
            message:
                "no serial port was chosen (No port selected by the user.): connect again and pick one",
        },
        {
            label: "a port that another user of it holds open",
            after: async () => {
                const [port] = await navigator.serial.getPorts();
                Object.getPrototypeOf(port).open = async () => {
                    throw new DOMException("The port is already open.", "InvalidStateError");
                };
            },
            connected: true,
            message:
                "cannot open the serial port (The port is already open.): is another program or tab using it? close it, or unplug the cable and plug it in again",
        },
    ];
    for (const fault of faults) {
        test(`${fault.label}: the page says what to do`, async () => {
            const peer = await startPeer({ store: await folder(), role: "receive", sessions: 1 });
            cleanups.push(() => peer.stop());
            const { page, bridge, problems } = await openPage(rig.browser, rig.server.url);
            cleanups.push(() => page.close());
            bridge.device = peer.path;
            const user = new User(page);
            if (fault.before) await page.evaluate(fault.before);
            if (fault.connected) await user.connect();
            else await page.click("#connect");
            if (fault.after) await page.evaluate(fault.after);
            if (fault.connected) {
                await user.addValue("A", 1);
                await user.start("send");
            }
            await page.waitForFunction(() => !document.getElementById("message").hidden, {
                timeout: 20_000,
            });
            assert.equal(await user.message(), fault.message);
            assert.deepEqual(problems, []);
        });
    }
});

describe("velmo.js, the page's library", () => {
    test("refuses a call it cannot serve with a reason, and a second transfer while one runs", async () => {
        const store = await folder();
        const peer = await startPeer({ store, role: "receive", sessions: 1 });
        cleanups.push(() => peer.stop());
        const { page, bridge, problems } = await openPage(rig.browser, rig.server.url);
        cleanups.push(() => page.close());
        bridge.device = peer.path;
        const { answers, longest, noPorts } = await page.evaluate(async () => {
            const { connect, limits, NO_PORTS, valueRecord } = await import("./velmo.js");
            const refusal = (promise) =>
                promise.then(
                    () => "done",
                    (e) => `${e.name}: ${e.message}`,
                );
            const longest = (await limits()).timeout;
            const answers = {
                "no port source": await refusal(connect({ serial: null })),
                "a time-out of 0": await refusal(connect({ timeout: 0 })),
                "a time-out of 1.5": await refusal(connect({ timeout: 1.5 })),
                "a time-out above the longest": await refusal(connect({ timeout: longest + 1 })),
            };
            const link = await connect({ timeout: 20 });
            answers["nothing to send"] = await refusal(link.send([]));
            const record = await valueRecord("A", 1);
            const first = link.send([record]);
            answers["a second transfer"] = await refusal(link.send([record]));
            answers["the first transfer"] = await refusal(first);
            return { answers, longest, noPorts: NO_PORTS };
        });
        const timeout = (t) =>
            `VelmoError: a time-out is 1 to ${longest} tenths of a second, not '${t}'`;
        assert.deepEqual(answers, {
            "no port source": `VelmoError: ${noPorts}`,
            "a time-out of 0": timeout(0),
            "a time-out of 1.5": timeout(1.5),
            "a time-out above the longest": timeout(longest + 1),
            "nothing to send": "VelmoError: nothing to send: add a file or a value",
            "a second transfer":
                "VelmoError: a transfer is running: wait for it to end, or cancel it",
            "the first transfer": "done",
        });
        await peer.finished();
        assert.deepEqual(Object.keys(await filesOf(store)), ["A.val"]);
        assert.deepEqual(problems, []);
    });
});

describe("a name the page refuses", () => {
    test("a name with a character beyond one byte is refused as the tool refuses it, its bytes shown", async () => {
        const tool = await velmo(["send", "/dev/null", "--value", "\u03a9=1"]);
        assert.equal(tool.code, 2);
        const { page, problems } = await openPage(rig.browser, rig.server.url);
        cleanups.push(() => page.close());
        await page.type("#value-name", "\u03a9");
        await page.type("#value-number", "1");
        await page.click("#value-form button");
        await page.waitForFunction(() => !document.getElementById("message").hidden, {
            timeout: 20_000,
        });
        const refusal = tool.stderr.split("\n")[0].replace(/^velmo: /, "");
        assert.match(refusal, /'\\xce\\xa9'$/);
        assert.equal(await new User(page).message(), refusal);
        assert.deepEqual(problems, []);
    });
});

describe("cancelling", () => {
    test("Esc in the middle of a backup ends it at once, and the page is ready again", async () => {
        const { page, bridge, user } = await receivingMidway("record.mem", 32768);
        await page.keyboard.press("Escape");
        assert.equal(
            await user.finished(),
            "interrupted: (no name) was not received; nothing of it was written",
        );
        assert.equal(
            await page.evaluate(() => navigator.serial.getPorts().then(([p]) => p.readable)),
            null,
        );

        const next = await startPeer({ role: "receive", sessions: 1 });
        cleanups.push(() => next.stop());
        bridge.device = next.path;
        await user.addValue("B", 5);
        assert.equal(await user.send(), "sent 1 of 1 record, then END");
    });

    test("Cancel while the page waits for the device's answer ends the wait", async () => {
        const file = path.join(await folder(), "note.txt");
        await fsp.writeFile(file, "Some text.\n");
        const { user } = await connected(
            { role: "receive", sessions: 1, faults: ["--silent-after", "20"] },
            { timeout: 255 },
        );
        await user.chooseFiles([file]);
        await user.setTextName(0, "NOTE");
        await user.start("send");
        const started = Date.now();
        await user.page.click("#cancel");
        assert.equal(await user.finished(), "interrupted: 'NOTE' was not sent completely");
        assert.ok(Date.now() - started < 5000, `cancelling took ${Date.now() - started} ms`);
    });
});

describe("accessibility", () => {
    const PHONE = { width: 360, height: 800 };
    const DESKTOP = { width: 1280, height: 900 };

    // axe-core at a phone's width and a desktop's, in light and dark.
    async function assertNoViolations(page, when) {
        for (const scheme of ["light", "dark"]) {
            await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
            for (const viewport of [PHONE, DESKTOP]) {
                await page.setViewport(viewport);
                const found = await axeViolations(page);
                assert.deepEqual(found, [], `${when}, ${scheme}, ${viewport.width} px`);
            }
        }
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
    }

    // The borders of fields and buttons against the page (3:1 wanted), every
    // control's box at a phone's width (24 px wanted) and the names of the
    // progress bars: axe checks none of these here.
    async function assertVisibleAndReachable(page) {
        for (const scheme of ["light", "dark"]) {
            await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
            const weak = await page.evaluate(() => {
                const luminance = (color) => {
                    const [r, g, b] = color
                        .match(/[\d.]+/g)
                        .slice(0, 3)
                        .map(Number);
                    const linear = (c) =>
                        c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4;
                    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
                };
                const page = luminance(getComputedStyle(document.body).backgroundColor);
                return [...document.querySelectorAll("input, select, button")]
                    .filter((e) => e.checkVisibility())
                    .map((e) => {
                        const border = luminance(getComputedStyle(e).borderTopColor);
                        const ratio =
                            (Math.max(page, border) + 0.05) / (Math.min(page, border) + 0.05);
                        return { field: e.id || e.outerHTML.slice(0, 60), ratio };
                    })
                    .filter(({ ratio }) => ratio < 3);
            });
            assert.deepEqual(weak, [], `field borders under 3:1 (${scheme})`);
        }
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
        await page.setViewport(PHONE);
        const small = await page.$$eval("a, button, input, select", (all) =>
            all
                .filter((e) => e.checkVisibility())
                .map((e) => ({ e: e.id || e.textContent, box: e.getBoundingClientRect() }))
                .filter(({ box }) => box.height < 24 || box.width < 24)
                .map(({ e, box }) => `${e}: ${box.width}x${box.height}`),
        );
        assert.deepEqual(small, [], "targets under 24 px on a phone");
        // Every progress bar has a name in the browser's own accessibility tree.
        const unnamed = [];
        const walk = (node) => {
            if (node.role === "progressbar" && !node.name) unnamed.push(`at ${node.value}`);
            for (const child of node.children ?? []) walk(child);
        };
        walk(await page.accessibility.snapshot({ interestingOnly: false }));
        assert.deepEqual(unnamed, [], "progress bars without a name");
    }

    test("nothing found before and after a transfer, at a phone's width and a desktop's", async () => {
        // Two ports, so that the list of ports and a group of each are checked too.
        const { page, bridges, problems } = await openPage(rig.browser, rig.server.url, {
            ports: 2,
        });
        cleanups.push(() => page.close());
        const user = new User(page);
        const sent = [deviceRecords, { "FN1.fnc": deviceRecords["FN1.fnc"] }];
        for (const [i, records] of sent.entries()) {
            const store = await folder();
            await writeRecords(store, records);
            const peer = await startPeer({ store, role: "send", sessions: 1 });
            cleanups.push(() => peer.stop());
            bridges[i].device = peer.path;
            await user.connect();
        }
        // What is on the page before a transfer: records of each sort, a refused one.
        await user.dropFiles([
            { name: "notes.txt", bytes: new TextEncoder().encode("Some notes.\n") },
            { name: "FN1.fnc", bytes: deviceRecords["FN1.fnc"].slice(0, -1) },
        ]);
        await user.addValue("A", 42);
        await assertNoViolations(page, "before a transfer");

        assert.equal(
            await user.receive(),
            "2 ports succeeded, 0 failed" +
                "port 1: received 6 records until END" +
                "port 2: received 1 record until END",
        );
        await assertNoViolations(page, "after a transfer");
        await assertVisibleAndReachable(page);
        for (const viewport of [PHONE, DESKTOP]) {
            await page.setViewport(viewport);
            await page.screenshot({
                path: path.join(artifactDir, `page-${viewport.width}.png`),
                fullPage: true,
            });
        }
        assert.deepEqual(problems, []);
    });
});

describe("the keyboard", () => {
    test("a value can be added and sent with the keyboard alone", async () => {
        const store = await folder();
        const { page, peer, user } = await connected({ store, role: "receive", sessions: 1 });
        async function tabTo(selector) {
            for (let i = 0; i < 40; i++) {
                if (await page.evaluate((s) => document.activeElement?.matches(s), selector))
                    return;
                await page.keyboard.press("Tab");
            }
            assert.fail(`Tab never reaches ${selector}`);
        }
        await tabTo("#value-name");
        await page.keyboard.type("K");
        await tabTo("#value-number");
        await page.keyboard.type("12");
        await page.keyboard.press("Enter");
        await user.waitForOutgoing(1);
        await tabTo("#send");
        await page.keyboard.press("Enter");
        assert.equal(await user.finished(), "sent 1 of 1 record, then END");
        await peer.finished();
        assert.deepEqual(Object.keys(await filesOf(store)), ["K.val"]);
    });
});
