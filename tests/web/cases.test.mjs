// SPDX-License-Identifier: MIT
// The table of cases every front door answers alike (tests/cases/front_doors.json),
// run against the page in headless Chromium: what it refuses as a user adds
// it, how it shows names from a device, the files it offers, its verdict on
// damaged records and its answer to a device that ends a record early or is
// silent. The devices are written from the protocol's side
// (tests/cases/damaging_device.py), each a child
// process on a pseudo-terminal of its own.
//
// The rows of "outcomes" and "lock" are not the page's: it has no exit codes
// (a row's exit class is read from the outcome its message box states) and
// takes no port lock (the browser holds the port).
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fsp from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { before, describe, test } from "node:test";

import { openPage, root, testRig } from "./harness.mjs";
import { User } from "./user.mjs";

const CASES = JSON.parse(await fsp.readFile(path.join(root, "tests/cases/front_doors.json")));
const DAMAGING = path.join(root, "tests/cases/damaging_device.py");
const SHORTEST_TIMEOUT = 1; // tenths of a second
const TIMEOUT = 20;
const DEVICE_WAIT_MS = 30_000;

const run = promisify(execFile);

const rig = testRig();
const { cleanups } = rig;

// Names go to the devices as arguments, one character a byte.
function latin1(bytes) {
    return String.fromCharCode(...bytes);
}

function fromHex(hex) {
    return Uint8Array.from(hex.match(/../g) ?? [], (h) => Number.parseInt(h, 16));
}

// Arguments reach Python as UTF-8 and go back to bytes as Latin-1 there.
const PYTHON_ENV = { ...process.env, PYTHONUTF8: "1" };

/**
 * A device script on a pseudo-terminal of its own. Resolves to { path,
 * done() }: done() ends its session (closes its stdin) and resolves to
 * { code, stdout, stderr } once it exited, killing it after 30 s at most.
 */
async function startDevice(script, args) {
    const child = spawn("python3", [script, ...args], {
        stdio: ["pipe", "pipe", "pipe"],
        env: PYTHON_ENV,
    });
    let stdout = "";
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    const devicePath = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no device path: ${stderr}`)), 10_000);
        child.stdout.on("data", (chunk) => {
            stdout += chunk;
            const newline = stdout.indexOf("\n");
            if (newline >= 0) {
                clearTimeout(timer);
                resolve(stdout.slice(0, newline));
            }
        });
        exited.then((code) => reject(new Error(`the device exited (${code}): ${stderr}`)));
    });
    let ended = null;
    const done = () => {
        ended ??= (async () => {
            child.stdin.end();
            const timer = setTimeout(() => child.kill("SIGKILL"), DEVICE_WAIT_MS);
            const code = await exited;
            clearTimeout(timer);
            return { code, stdout: stdout.slice(stdout.indexOf("\n") + 1), stderr };
        })();
        return ended;
    };
    cleanups.push(done);
    return { path: devicePath, done };
}

// The record file a damaging device's row sends, as the device makes it.
async function sentRecordFile(name, size, damage) {
    const program = [
        "import sys",
        `sys.path.insert(0, ${JSON.stringify(path.dirname(DAMAGING))})`,
        "from damaging_device import sent_block, text_payload",
        "name = sys.argv[1].encode('latin-1')",
        "size = int(sys.argv[2])",
        "sys.stdout.buffer.write(sent_block(name, size, sys.argv[3]) + text_payload(size))",
    ].join("\n");
    const { stdout } = await run("python3", ["-c", program, name, String(size), damage], {
        encoding: "buffer",
        env: PYTHON_ENV,
    });
    return new Uint8Array(stdout);
}

async function newPage() {
    const { page, bridge, problems } = await openPage(rig.browser, rig.server.url);
    cleanups.push(() => page.close());
    const user = new User(page);
    await user.connect({ timeout: TIMEOUT });
    return { page, bridge, user, problems };
}

// What the page's message box says, and the outcome it states.
function messageBox(page) {
    return page.$eval("#message", (box) => ({
        shown: !box.hidden,
        text: box.textContent,
        kind: box.className,
        outcome: box.dataset.outcome,
    }));
}

// The last receive's group of the received list as the page shows it, with
// each row's check word and note.
function incoming(page) {
    return page.$$eval("#incoming tbody:last-of-type tr:not(.group)", (rows) =>
        rows.map((row) => ({
            name: row.cells[1].textContent,
            progress: row.cells[4].textContent.trim(),
            check: row.dataset.check,
            note: row.querySelector(".note")?.textContent ?? null,
            links: [...row.querySelectorAll("a[download]")].map((a) => a.download),
        })),
    );
}

// Receives from a device started with `args` of `script`; the device's session
// must have gone as it should.
async function receiveFrom(session, script, args, timeout = TIMEOUT) {
    const device = await startDevice(script, args);
    session.bridge.device = device.path;
    await session.user.setTimeout(timeout);
    await session.user.receive();
    const ended = await device.done();
    assert.equal(ended.code, 0, ended.stderr);
    // The damaging device says how the page answered the check byte.
    const answer = /^answer (.*)$/m.exec(ended.stdout)?.[1] ?? null;
    return { rows: await incoming(session.page), box: await messageBox(session.page), answer };
}

function receiveText(session, nameBytes, size, damage = "none", timeout = TIMEOUT) {
    return receiveFrom(
        session,
        DAMAGING,
        ["verdict", damage, latin1(nameBytes), String(size)],
        timeout,
    );
}

// Bytes from a device that would steer a terminal or pass for another name.
const RAW_CONTROL = /[\x00-\x08\x0b-\x1f\x7f-\x9f]/;

describe("refusals: what the page refuses as a user adds it, and never sends", () => {
    let session;
    const textRows = CASES.refusals.filter((row) => row.make === "text");

    before(async () => {
        session = await newPage();
    });

    // Each value is typed into the form and added, as a user adds one.
    for (const row of CASES.refusals.filter((r) => r.make === "value")) {
        test(`${row.case}: ${row.name}=${row.value}`, async () => {
            const { page, user } = session;
            const before = await user.outgoingCount();
            await page.$eval("#value-name", (input, v) => (input.value = v), row.name);
            await page.$eval("#value-number", (input, v) => (input.value = v), row.value);
            await page.click("#value-form button");
            await page.waitForFunction(
                (n) =>
                    document.querySelectorAll("#outgoing tbody tr").length > n ||
                    !document.getElementById("message").hidden,
                { timeout: 10_000 },
                before,
            );
            const box = await messageBox(page);
            if (row.message === null) {
                assert.equal(box.shown, false, box.text);
                assert.equal(await user.outgoingCount(), before + 1);
                return;
            }
            assert.equal(box.text, row.message);
            assert.equal(box.outcome, "refused");
            assert.equal(await user.outgoingCount(), before, "a refused value joins no list");
        });
    }

    // Each text is a plain file dropped on the page, its name typed on its row
    // (set as a paste sets it: no key types a control byte).
    for (const [index, row] of textRows.entries()) {
        test(`${row.case}: a text of ${row.size} bytes named ${JSON.stringify(row.name)}`, async () => {
            const { page, user } = session;
            const fileName = `text${index}.txt`;
            await user.dropFiles([{ name: fileName, bytes: new Uint8Array(row.size).fill(0x78) }]);
            const at = (await user.outgoingCount()) - 1;
            const rowSelector = `#outgoing tbody tr:nth-child(${at + 1})`;
            const input = await page.$(`${rowSelector} input`);
            if (input) {
                await input.evaluate((field, name) => {
                    field.value = name;
                    field.dispatchEvent(new Event("input", { bubbles: true }));
                }, row.name);
                // The page marks the field once the core has answered.
                await page.waitForFunction(
                    (s, name) => {
                        const field = document.querySelector(`${s} input`);
                        return field.value === name && field.hasAttribute("aria-invalid");
                    },
                    { timeout: 10_000 },
                    rowSelector,
                    row.name,
                );
            }
            const shown = await page.$eval(rowSelector, (tr) => ({
                progress: tr.cells[4].textContent.trim(),
                note: tr.querySelector(".note")?.textContent ?? null,
            }));
            if (row.message === null) {
                assert.equal(shown.note, null);
                assert.doesNotMatch(shown.progress, /refused/);
                return;
            }
            assert.equal(shown.note, row.message);
            assert.match(shown.progress, /^refused/);
            if (!input) {
                // Refused as it was added: the page says so at once too.
                const box = await messageBox(page);
                assert.equal(box.text, `${fileName}: ${row.message}`);
                assert.equal(box.outcome, "refused");
            }
        });
    }

    test("the list goes out with only what the core lets go", async () => {
        const { page, bridge, user } = session;
        const device = await startDevice(DAMAGING, ["receive"]);
        bridge.device = device.path;
        await user.setTimeout(TIMEOUT);
        const accepted = CASES.refusals.filter((row) => row.message === null);
        assert.equal(
            await user.send(),
            `sent ${accepted.length} of ${accepted.length} records, then END`,
        );
        const ended = await device.done();
        assert.equal(ended.code, 0, ended.stderr);
        const took = ended.stdout
            .trim()
            .split("\n")
            .map((line) => JSON.parse(line));
        const expected = accepted.map((row) => ({
            name: Buffer.from(row.name, "latin1").toString("hex"),
            size: row.make === "text" ? row.size : 14,
            check_ok: true,
        }));
        assert.deepEqual(took, expected);
        // Every row as it was: the accepted ones sent, the refused ones still
        // refused with the core's reason (no progress of another drawn on them).
        const progress = await page.$$eval("#outgoing tbody tr", (rows) =>
            rows.map((tr) => tr.cells[4].textContent.trim()),
        );
        const listed = [...accepted.filter((row) => row.make === "value"), ...textRows];
        assert.deepEqual(
            progress,
            listed.map((row) => (row.message === null ? "sent" : `refused${row.message}`)),
        );
    });
});

describe("shown_names: names from the device as the received list shows them", () => {
    let session;
    before(async () => {
        session = await newPage();
    });

    for (const row of CASES.shown_names) {
        test(`${row.case}: ${row.shown}`, async () => {
            const name = fromHex(row.name_hex);
            // A text block always carries a name; the backup carries none.
            const { rows } =
                name.length === 0
                    ? await receiveFrom(session, DAMAGING, ["send-backup"])
                    : await receiveText(session, name, 3);
            assert.equal(rows.length, 1);
            assert.equal(rows[0].name, row.shown);
            const text = await session.page.evaluate(() => document.body.textContent);
            assert.doesNotMatch(text, RAW_CONTROL);
        });
    }
});

describe("file_names: the file a received record is offered as", () => {
    let session;
    before(async () => {
        session = await newPage();
    });

    for (const row of CASES.file_names) {
        test(`${row.case}: ${row.file}`, async () => {
            const name = new TextEncoder().encode(row.name);
            const { rows } =
                row.kind === "value"
                    ? await receiveFrom(session, DAMAGING, ["send-value", row.name])
                    : await receiveText(session, name, 3);
            assert.equal(rows.length, 1);
            assert.equal(rows[0].links[0], row.file);
        });
    }
});

describe("verdicts: a record damaged on the line is never offered as good", () => {
    let session;
    before(async () => {
        session = await newPage();
    });

    for (const row of CASES.verdicts) {
        test(`${row.case}: ${row.damage}`, async () => {
            const name = new TextEncoder().encode(row.name);
            // Silence where the check byte is due lasts the shortest time-out.
            const timeout = row.damage === "no_check_byte" ? SHORTEST_TIMEOUT : TIMEOUT;
            const { rows, box, answer } = await receiveText(
                session,
                name,
                row.size,
                row.damage,
                timeout,
            );
            assert.equal(answer, row.answer, "the page's answer to the check byte");
            assert.equal(rows.length, 1);
            const [received] = rows;
            assert.equal(received.check, row.check);
            assert.equal(box.outcome, row.exit_class);
            if (row.kept) {
                const fileName = `${row.name}.txt`;
                assert.deepEqual(received.links, [fileName, `${row.name}-payload.txt`]);
                const offered = await session.user.offeredFiles();
                assert.deepEqual(
                    offered[fileName],
                    await sentRecordFile(row.name, row.size, row.damage),
                );
            } else {
                assert.deepEqual(received.links, [], "a damaged record is offered for download");
                assert.match(received.progress, /damaged/);
            }
            for (const words of [row.message, row.warning]) {
                if (words === null) continue;
                assert.ok(received.note?.includes(words), `the row says: ${received.note}`);
                assert.ok(box.text.includes(words), `the page says: ${box.text}`);
            }
            if (row.warning === null) assert.doesNotMatch(box.text, /warning/);
            if (row.message === null && row.warning === null) assert.equal(received.note, null);
        });
    }
});

describe("send_answers: a device that does not take what the page sends", () => {
    for (const row of CASES.send_answers) {
        test(`${row.case}: ${row.answer}`, async () => {
            const { page, bridge, user } = await newPage();
            await user.dropFiles([
                { name: "answer.txt", bytes: new Uint8Array(row.size).fill(0x41) },
            ]);
            await user.setTextName(0, row.name);
            const device = await startDevice(DAMAGING, ["answer", row.answer]);
            bridge.device = device.path;
            await user.setTimeout(SHORTEST_TIMEOUT);
            const message = await user.send();
            const ended = await device.done();
            assert.equal(ended.code, 0, ended.stderr);
            assert.ok(message.includes(row.message), `the page says: ${message}`);
            assert.equal((await messageBox(page)).outcome, row.exit_class);
            const [sent] = await user.rows("outgoing");
            assert.match(sent.progress, /not sent/);
        });
    }
});
