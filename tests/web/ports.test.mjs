// SPDX-License-Identifier: MIT
// What the page keeps and serves beyond one transfer: records kept in the
// browser across a reload, ports granted before and a cable plugged in
// again, several ports at once with one falling silent, and the screen kept
// on during a transfer. Each port is a test serial port bridged to a
// `velmo peer` of its own.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fsp from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";

import { deviceRecords, filesOf, writeRecords } from "./fixtures.mjs";
import { openPage, startPeer, testRig, velmo } from "./harness.mjs";
import { User } from "./user.mjs";

const run = promisify(execFile);
const SHORTEST_TIMEOUT = 1; // tenths of a second
const WAIT_MS = 20_000;
const GONE =
    "the device went away (the serial port closed): is the cable plugged in? connect to its port again";

const rig = testRig();
const { cleanups, folder } = rig;

async function peer(options) {
    const device = await startPeer(options);
    cleanups.push(() => device.stop());
    return device;
}

// A page with `devices.length` ports, each connected to the peer started with
// the options of its place.
async function connected(devices, { timeout } = {}) {
    const { page, bridges, problems } = await openPage(rig.browser, rig.server.url, {
        ports: devices.length,
    });
    cleanups.push(() => page.close());
    const user = new User(page);
    const peers = [];
    for (const [i, options] of devices.entries()) {
        peers.push(await peer(options));
        bridges[i].device = peers[i].path;
        await user.connect({ timeout });
    }
    return { page, bridges, peers, user, problems };
}

function portState(page) {
    return page.$eval("#port-state", (e) => e.textContent);
}

async function waitForPortState(page, pattern) {
    await page.waitForFunction(
        (source) => new RegExp(source).test(document.getElementById("port-state").textContent),
        { timeout: WAIT_MS },
        pattern.source,
    );
}

async function sendStore(records) {
    const store = await folder();
    await writeRecords(store, records);
    return store;
}

describe("records kept in the browser", () => {
    const records = {
        "FN1.fnc": deviceRecords["FN1.fnc"],
        "SHORTPA.p": deviceRecords["SHORTPA.p"],
    };

    test("after a reload the list is back, byte for byte, until it is cleared", async () => {
        const store = await sendStore(records);
        const { page, user, problems } = await connected([{ store, role: "send", sessions: 1 }]);
        assert.equal(await user.receive(), "received 2 records until END");
        const offered = await user.offeredFiles();
        assert.deepEqual(
            Object.keys(offered).filter((name) => !name.includes("-payload.")),
            ["FN1.fnc", "SHORTPA.p"],
        );

        await page.reload({ waitUntil: "load" });
        await page.waitForFunction(
            () => document.querySelectorAll("#incoming tr:not(.group) a[download]").length === 4,
            { timeout: WAIT_MS },
        );
        assert.deepEqual(await user.offeredFiles(), offered);
        const saved = await folder();
        assert.deepEqual(await user.download(rig.browser, saved, "FN1.fnc"), records["FN1.fnc"]);
        // The port granted before is back without the chooser.
        assert.match(await portState(page), /^Connected to port 1, as before/);

        await page.click("#received-clear");
        assert.deepEqual(await user.rows("incoming"), []);
        await page.reload({ waitUntil: "load" });
        await waitForPortState(page, /^Connected/);
        assert.deepEqual(await user.rows("incoming"), []);
        assert.equal(await page.$eval("#incoming", (e) => e.hidden), true);
        assert.deepEqual(problems, []);
    });

    test("a browser with no room for them says so, and still offers them for download", async () => {
        const store = await sendStore(records);
        const { page, user } = await connected([{ store, role: "send", sessions: 1 }]);
        await page.evaluateOnNewDocument(() => {
            IDBObjectStore.prototype.add = () => {
                throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
            };
        });
        await page.reload({ waitUntil: "load" });
        await waitForPortState(page, /^Connected/);
        assert.equal(await user.receive(), "received 2 records until END");
        assert.match(
            await page.$eval("#kept", (e) => e.textContent),
            /^Records received are not kept in this browser \(QuotaExceededError: The quota has been exceeded\.\): download them/,
        );
        const offered = await user.offeredFiles();
        for (const [name, bytes] of Object.entries(records)) assert.deepEqual(offered[name], bytes);
    });
});

test("a cable pulled out ends the transfer; plugged in again, the page reconnects", async () => {
    const store = await sendStore({ "record.mem": deviceRecords["record.mem"] });
    const { page, bridges, user } = await connected([
        { store, role: "send", sessions: 1, pace: true },
    ]);
    await user.start("receive");
    await page.waitForFunction(
        () => /\b[1-9]\d{2,}\/32768 B/.test(document.getElementById("incoming").textContent),
        { timeout: WAIT_MS },
    );
    bridges[0].unplug();
    assert.equal(await user.finished(), GONE);
    assert.match(
        await portState(page),
        /^Port 1 is gone: its device was unplugged; plug it in again/,
    );
    assert.equal(await page.$eval("#receive", (b) => b.disabled), true);

    const back = await peer({ store: await folder(), role: "receive", sessions: 1 });
    bridges[0].plug(back.path);
    await waitForPortState(page, /^Port 1 is back: reconnected to it\.$/);
    await user.addValue("BACK", 3);
    assert.equal(await user.send(), "sent 1 of 1 record, then END");
    await back.finished();
    assert.deepEqual(Object.keys(await filesOf(back.store)), ["BACK.val"]);
});

describe("several ports at once", () => {
    test("the same records go to each; a port that falls silent ends alone, in time", async () => {
        const stores = [await folder(), await folder(), await folder()];
        const silent = { role: "receive", sessions: 1, faults: ["--silent-after", "20"] };
        const tool = await peer(silent);
        const file = path.join(await folder(), "note.txt");
        await fsp.writeFile(file, "Some text.\n");
        const alone = await velmo([
            "send",
            tool.path,
            "--quiet",
            "-t",
            String(SHORTEST_TIMEOUT),
            "--text",
            "NOTE",
            file,
        ]);
        assert.notEqual(alone.code, 0);
        const toolSays = alone.stderr
            .trim()
            .split("\n")
            .at(-1)
            .replace(/^velmo: /, "");

        const { page, peers, user, problems } = await connected(
            [
                { store: stores[0], role: "receive", sessions: 1 },
                { store: stores[1], role: "receive", sessions: 1 },
                { store: stores[2], ...silent },
            ],
            { timeout: SHORTEST_TIMEOUT },
        );
        await user.chooseFiles([file]);
        await user.setTextName(0, "NOTE");
        await user.addValue("A", 42);
        const started = Date.now();
        const message = await user.send();
        assert.ok(Date.now() - started < 3000, `the transfer took ${Date.now() - started} ms`);
        assert.equal(
            message,
            "2 ports succeeded, 1 failed" +
                "port 1: sent 2 of 2 records, then END" +
                "port 2: sent 2 of 2 records, then END" +
                `port 3: ${toolSays}`,
        );
        for (const device of peers.slice(0, 2)) {
            await device.finished();
            assert.deepEqual(Object.keys(await filesOf(device.store)), ["A.val", "NOTE.txt"]);
        }
        const ports = await page.$$eval("#ports li", (items) =>
            items.map((li) => [
                li.querySelector("progress").getAttribute("aria-label"),
                li.querySelector(".port-status").textContent,
            ]),
        );
        assert.deepEqual(ports, [
            ["progress of port 1", "sent 2 of 2 records, then END"],
            ["progress of port 2", "sent 2 of 2 records, then END"],
            ["progress of port 3", toolSays],
        ]);
        const rows = await user.rows("outgoing");
        assert.deepEqual(
            rows.map((row) => row.progress),
            ["done on 2 of 3 ports", "done on 2 of 3 ports"],
        );
        assert.deepEqual(problems, []);
    });

    test("each port's records come into a group of their own, and the zip keeps them apart", async () => {
        // The second device has a record of the same name, of other bytes.
        const other = Uint8Array.from(deviceRecords["FN1.fnc"]);
        other[60] ^= 0xff;
        const sent = [deviceRecords["FN1.fnc"], other];
        const stores = [
            await sendStore({ "FN1.fnc": sent[0] }),
            await sendStore({ "FN1.fnc": sent[1] }),
        ];
        const { page, user } = await connected(
            stores.map((store) => ({ store, role: "send", sessions: 1 })),
        );
        assert.match(await user.receive(), /^2 ports succeeded, 0 failed/);
        const headings = await page.$$eval("#incoming tr.group", (rows) =>
            rows.map((r) => r.textContent),
        );
        assert.equal(headings.length, 2);
        assert.match(headings[0], /^Port 1, received \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
        assert.match(headings[1], /^Port 2, received /);
        const saved = await folder();
        await user.download(rig.browser, saved, "velmo-records.zip", "#download-all");
        const unpacked = await folder();
        await run("python3", [
            "-m",
            "zipfile",
            "-e",
            path.join(saved, "velmo-records.zip"),
            unpacked,
        ]);
        const folders = (await fsp.readdir(unpacked)).sort();
        assert.deepEqual(
            folders,
            headings.map((h) => h.replace(", received ", "-").replace(/[^A-Za-z0-9-]+/g, "-")),
        );
        for (const [i, dir] of folders.entries())
            assert.deepEqual(await filesOf(path.join(unpacked, dir)), { "FN1.fnc": sent[i] });
    });
});

describe("the screen during a transfer", () => {
    // A fake wake lock that logs what the page asks of it, or refuses it.
    function fakeWakeLock(refuse) {
        const log = (globalThis.__wakeLog = []);
        const wakeLock = {
            request: async (type) => {
                const running = document.body.classList.contains("running");
                log.push(`request ${type}${running ? " while running" : ""}`);
                if (refuse) throw new DOMException("Not allowed.", "NotAllowedError");
                return {
                    release: async () => {
                        const still = document.body.classList.contains("running");
                        log.push(`release${still ? " while running" : ""}`);
                    },
                };
            },
        };
        Object.defineProperty(Navigator.prototype, "wakeLock", {
            configurable: true,
            get: () => wakeLock,
        });
    }

    for (const { refuse, log } of [
        { refuse: false, log: ["request screen while running", "release"] },
        { refuse: true, log: ["request screen while running"] },
    ]) {
        test(`a wake lock ${refuse ? "refused: the transfer goes on" : "is held while it runs"}`, async () => {
            const { page, peers, user } = await connected([
                { store: await folder(), role: "receive", sessions: 1 },
            ]);
            await page.evaluateOnNewDocument(fakeWakeLock, refuse);
            await page.reload({ waitUntil: "load" });
            await waitForPortState(page, /^Connected/);
            await user.addValue("ON", 1);
            assert.equal(await user.send(), "sent 1 of 1 record, then END");
            await page.waitForFunction(
                (n) => globalThis.__wakeLog.length === n,
                { timeout: WAIT_MS },
                log.length,
            );
            assert.deepEqual(await page.evaluate(() => globalThis.__wakeLog), log);
            await peers[0].finished();
        });
    }
});
