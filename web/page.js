// SPDX-License-Identifier: MIT
// The page: a port, records to send, records received, the trace.
import {
    DEFAULT_TIMEOUT,
    NO_PORTS,
    VelmoError,
    checkName,
    connect,
    limits,
    portSource,
    readRecordFile,
    recordFileBytes,
    textRecord,
    valueRecord,
} from "./velmo.js";
import { zipFiles } from "./zip.js";

const $ = (id) => document.getElementById(id);
const TRACE_LINES_KEPT = 20000;

// Each kind of record in words a student knows, by the core's label of the
// kind (or its format tag, the part before "/"); the label itself is shown
// beside the words, small, as the tool and the trace name the kind. The
// keys are the core's labels: a page test holds them to the kinds the core
// knows, and the one that receives every kind from the virtual device checks
// each label it gets against its words here.
export const KIND_WORDS = {
    "TXT/PG": "program or text",
    TXT: "program or text",
    P: "program or text",
    "VAL/VM": "single value",
    VAL: "value",
    MEM: "memory backup",
    BUTYPEA02: "memory backup",
    "DD@": "screen picture",
    "DC@": "colour screen",
    FNC: "function",
    IMG: "picture",
    REQ: "request",
    END: "end of the exchange",
    EN: "end of the exchange",
};

function kindWords(label) {
    return KIND_WORDS[label] ?? KIND_WORDS[label.split("/")[0]] ?? "record of another kind";
}

// The kind's cell: its words, then its label.
function showKind(td, label) {
    td.replaceChildren();
    if (!label) return;
    const code = document.createElement("span");
    code.className = "code";
    code.textContent = label;
    td.append(kindWords(label), " ", code);
}

const state = {
    // { port, link, number, present, item, bar, count, status, progress }, in
    // the order they were connected
    ports: [],
    portsMade: 0,
    transferPorts: [], // the ports of the running transfer
    running: false,
    // { record }, { text: bytes, fileName, nameInput } or { fileName, size }, with
    // row and progress, and refusal: the core's reason it cannot go, or null
    outgoing: [],
    groups: [], // { key, label, folder, body, rows: [{ row, progress, record }] }
    trace: [],
    traceShown: 0,
    sendingEntries: [], // the rows of the records being sent, in their order
    limits: null, // the core's, once the module is in
};

// ---- Messages ------------------------------------------------------------------

// The core's messages say what happened, then after a colon what to try.
// `kind` is "error", "warning" or "info"; `outcome` the class of the outcome
// ("ok", "refused", "no-answer", ...), as scripts read it; `more` lines
// follow the message (warnings that came with it).
function showMessage(text, kind = "error", { outcome, more = [] } = {}) {
    const box = $("message");
    box.className = kind;
    box.replaceChildren();
    box.dataset.outcome = outcome ?? (kind === "error" ? "failed" : "ok");
    for (const [i, line] of [text, ...more].entries()) {
        const p = document.createElement("p");
        const colon = kind !== "info" ? line.indexOf(": ") : -1;
        if (colon > 0) {
            const fact = document.createElement("strong");
            fact.textContent = line.slice(0, colon);
            const hint = document.createElement("span");
            hint.className = "hint-text";
            hint.textContent = line.slice(colon + 2);
            p.append(fact, ": ", hint);
        } else {
            p.textContent = line;
        }
        if (i > 0) p.className = "more";
        box.append(p);
    }
    box.hidden = false;
}

function clearMessage() {
    $("message").hidden = true;
}

function failed(error) {
    if (!(error instanceof VelmoError)) console.error(error);
    if (!(error instanceof VelmoError)) {
        showMessage(`unexpected failure: ${error.message}`);
        return;
    }
    showMessage(error.message, "error", {
        outcome: error.outcome,
        more: error.warning ? [error.warning] : [],
    });
}

function setActivity(text) {
    $("activity").textContent = text;
}

// ---- Buttons -------------------------------------------------------------------

function sendable() {
    return state.outgoing.filter((entry) => !entry.refusal);
}

function presentPorts() {
    return state.ports.filter((port) => port.present);
}

function refresh() {
    const ready = presentPorts().length > 0 && !state.running;
    $("send").disabled = !ready || sendable().length === 0;
    $("receive").disabled = !ready;
    $("cancel").disabled = !state.running;
    $("connect").disabled = state.running || state.connecting;
    document.body.classList.toggle("running", state.running);
    $("outgoing").hidden = state.outgoing.length === 0;
    $("incoming").hidden = state.groups.length === 0;
    $("download-all").hidden = keptRecords().length === 0;
    $("received-clear").hidden = state.groups.length === 0;
    $("received-clear").disabled = state.running;
    $("ports").hidden = state.ports.length === 0;
    $("update-now").disabled = state.running;
}

// The wait for each byte, as the page asks for it (seconds, to a tenth) and
// as the module takes it (tenths).
function timeoutSetting() {
    const typed = $("timeout").value;
    const tenths = Math.round(Number(typed) * 10);
    const longest = state.limits?.timeout ?? tenths;
    const exact = Math.abs(Number(typed) * 10 - tenths) < 1e-6;
    if (typed.trim() === "" || !exact || tenths < 1 || tenths > longest) {
        $("timeout").focus();
        throw new VelmoError(
            `a time-out is 0.1 to ${seconds(longest)} seconds, in tenths, not '${typed}'`,
            { outcome: "refused" },
        );
    }
    return tenths;
}

function seconds(tenths) {
    return (tenths / 10).toFixed(1);
}

// Runs a transfer on every port that is plugged in, all at once: `prepare`
// resolves to the work of one port, (port) => a promise of its message
// ({ text, kind, more }). Each port ends by itself; one that fails (falls
// silent, goes away) leaves the others going.
async function transfer(label, prepare) {
    clearMessage();
    const ports = presentPorts();
    state.transferPorts = ports;
    state.running = true;
    setActivity(label);
    refresh();
    keepScreenOn();
    try {
        const timeout = timeoutSetting();
        for (const port of ports) port.link.timeout = timeout;
        const work = await prepare();
        const results = await Promise.allSettled(
            ports.map((port) => {
                showPortProgress(port, 0, 1, "");
                port.status.textContent = "";
                return work(port);
            }),
        );
        report(ports, results);
    } catch (error) {
        failed(error);
    } finally {
        for (const port of ports) port.progress = null;
        state.running = false;
        setActivity("");
        refresh();
        letScreenSleep();
    }
}

// Each port's outcome beside it; one port's in the message box as it is,
// several as a summary, then each port's.
function report(ports, results) {
    const lines = results.map((result, i) => {
        const ok = result.status === "fulfilled" && result.value.kind !== "error";
        const text = result.value?.text ?? result.reason.message;
        ports[i].status.textContent = text;
        ports[i].status.className = `port-status ${ok ? "ok" : "bad"}`;
        ports[i].progress = null;
        showPortProgress(ports[i], ok ? 1 : 0, 1, "");
        return { ok, text: `port ${ports[i].number}: ${text}` };
    });
    if (ports.length === 1) {
        const [result] = results;
        if (result.status === "rejected") failed(result.reason);
        else showMessage(result.value.text, result.value.kind, result.value);
        return;
    }
    const good = lines.filter((line) => line.ok).length;
    const bad = ports.length - good;
    showMessage(
        `${good} port${good === 1 ? "" : "s"} succeeded, ${bad} failed`,
        bad === 0 ? "info" : "error",
        { outcome: bad === 0 ? "ok" : "failed", more: lines.map((line) => line.text) },
    );
}

// ---- Rows ------------------------------------------------------------------------

function cell(row, content) {
    const td = row.insertCell();
    if (content instanceof Node) td.append(content);
    else td.textContent = content;
    return td;
}

function progressCell(row, name) {
    const bar = document.createElement("progress");
    bar.max = 1;
    bar.value = 0;
    bar.setAttribute("aria-label", `progress of ${name}`);
    const text = document.createElement("span");
    text.className = "count";
    const td = cell(row, bar);
    td.append(text);
    return { bar, text, td };
}

function showProgress(progress, done, total, phase) {
    progress.bar.max = Math.max(total, 1);
    progress.bar.value = done;
    progress.text.textContent = phase === "header" ? " header" : ` ${done}/${total} B`;
}

function showOutcome(progress, text, kind = "ok") {
    progress.bar.max = 1;
    progress.bar.value = kind === "ok" ? 1 : 0;
    progress.text.textContent = ` ${text}`;
    progress.td.className = kind;
}

// A line of the core's words under a cell: why a record cannot go, why it
// was not kept, or what to beware of in one that was.
function note(td, text, kind) {
    td.querySelector(".note")?.remove();
    if (!text) return;
    const p = document.createElement("p");
    p.className = `note ${kind}`;
    p.textContent = text;
    td.append(p);
}

// Marks an outgoing row as one that cannot go (with the core's reason), or
// as one that can again (reason null).
function setRefusal(entry, reason) {
    entry.refusal = reason;
    if (reason) {
        showOutcome(entry.progress, "refused", "bad");
    } else {
        showProgress(entry.progress, 0, 1, "payload");
        entry.progress.text.textContent = "";
        entry.progress.td.className = "";
    }
    note(entry.progress.td, reason, "bad");
    entry.nameInput?.setAttribute("aria-invalid", reason ? "true" : "false");
    refresh();
}

function describe(record) {
    return record.value === undefined ? "" : String(record.value);
}

// A name to start with for a text from a file: the letters and digits of the
// file's name, as many as a record name holds; the user may change it.
function defaultTextName(fileName) {
    const base = fileName.replace(/\.[^.]*$/, "");
    const name = base.replace(/[^A-Za-z0-9]/g, "").slice(0, state.limits.name);
    return name || "TEXT";
}

// Checks the name the user gives a text as they type it; the last answer wins.
async function nameChanged(entry) {
    const asked = (entry.asked = (entry.asked ?? 0) + 1);
    let reason = null;
    try {
        await checkName(entry.nameInput.value);
    } catch (error) {
        if (!(error instanceof VelmoError)) throw error;
        reason = error.message;
    }
    if (asked === entry.asked) setRefusal(entry, reason);
}

function addOutgoing(entry) {
    const row = $("outgoing").tBodies[0].insertRow();
    let name;
    if (entry.record) {
        showKind(cell(row, ""), entry.record.kind);
        name = entry.record.shownName;
        cell(row, name);
        cell(row, `${entry.record.size} B`);
        cell(row, describe(entry.record));
    } else if (entry.text) {
        showKind(cell(row, ""), entry.kind);
        name = entry.fileName;
        const input = document.createElement("input");
        input.value = entry.name;
        input.size = state.limits.name;
        input.spellcheck = false;
        input.setAttribute("aria-label", `Record name for ${entry.fileName}`);
        input.addEventListener("input", () => nameChanged(entry).catch(failed));
        entry.nameInput = input;
        cell(row, input);
        cell(row, `${entry.text.length} B`);
        cell(row, "");
    } else {
        // A file that cannot go: its name, since it gives no record.
        name = entry.fileName;
        cell(row, "");
        cell(row, name);
        cell(row, `${entry.size} B`);
        cell(row, "");
    }
    entry.progress = progressCell(row, name);
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "✕";
    remove.setAttribute("aria-label", `Remove ${name} from the list`);
    remove.addEventListener("click", () => {
        if (state.running) return;
        state.outgoing.splice(state.outgoing.indexOf(entry), 1);
        row.remove();
        refresh();
    });
    cell(row, remove);
    entry.row = row;
    state.outgoing.push(entry);
    if (entry.refusal) setRefusal(entry, entry.refusal);
    refresh();
}

// What a file dropped or chosen becomes: a record file as it is; any other
// file a text record. One that cannot go on the line (a text too long for a
// record, a record file that holds no one record, an END record) is refused
// here, with the core's reason on its row, and never sent.
async function entryOf(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    try {
        return { record: await readRecordFile(bytes, file.name) };
    } catch (error) {
        if (!(error instanceof VelmoError)) throw error;
        if (error.code !== "not-a-record-file" || error.claimed) {
            return { fileName: file.name, size: bytes.length, refusal: error.reason };
        }
    }
    const name = defaultTextName(file.name);
    try {
        const made = await textRecord(name, bytes);
        return { text: bytes, fileName: file.name, name, kind: made.kind, refusal: null };
    } catch (error) {
        if (!(error instanceof VelmoError)) throw error;
        return { fileName: file.name, size: bytes.length, refusal: error.message };
    }
}

async function addFiles(files) {
    clearMessage();
    await state.ready;
    for (const file of files) {
        try {
            const entry = await entryOf(file);
            addOutgoing(entry);
            if (entry.refusal)
                showMessage(`${file.name}: ${entry.refusal}`, "error", { outcome: "refused" });
        } catch (error) {
            failed(error);
        }
    }
}

function download(label, bytes, fileName) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    a.download = fileName;
    a.textContent = label;
    return a;
}

// The payload as a plain file beside the record file: text as .txt,
// anything else as .bin.
function payloadFileName(record) {
    const base = record.fileName.replace(/\.[^.]*$/, "");
    return `${base}-payload.${record.text ? "txt" : "bin"}`;
}

// A group of the received list: the records of one port's receive, under a
// heading that says which port and when. `label` and `key` come back from
// the records kept in the browser.
function newGroup(port, { label, key } = {}) {
    // Local time as 2026-05-04 14:03:22 (the Swedish form of a date is ISO's).
    label ??= `Port ${port.number}, received ${new Date().toLocaleString("sv")}`;
    key ??= `${Date.now()}-${port.number}`;
    const body = $("incoming").createTBody();
    const heading = document.createElement("th");
    heading.colSpan = 6;
    heading.scope = "rowgroup";
    heading.textContent = label;
    const top = body.insertRow();
    top.className = "group";
    top.append(heading);
    const folder = label.replace(/, received /, "-").replace(/[^A-Za-z0-9-]+/g, "-");
    const group = { key, label, folder, body, rows: [] };
    state.groups.push(group);
    refresh();
    return group;
}

function incomingRow(group, index) {
    while (group.rows.length <= index) {
        const row = group.body.insertRow();
        const kind = cell(row, "");
        const name = cell(row, "…");
        const size = cell(row, "");
        const value = cell(row, "");
        const progress = progressCell(row, `record ${group.rows.length + 1}`);
        const links = cell(row, "");
        group.rows.push({ row, kind, name, size, value, progress, links });
    }
    refresh();
    return group.rows[index];
}

function showReceived(entry, record) {
    showKind(entry.kind, record.kind);
    entry.progress.bar.setAttribute("aria-label", `progress of ${record.shownName}`);
    entry.name.textContent = record.shownName;
    entry.size.textContent = `${record.size} B`;
    entry.value.textContent = describe(record);
    entry.row.dataset.check = record.check;
    if (record.damaged) {
        // Nothing of it is offered: the core does not let it be kept.
        showOutcome(entry.progress, "damaged", "bad");
        note(entry.links, record.damaged, "bad");
        showMessage(record.damaged);
        return;
    }
    showOutcome(entry.progress, record.request ? "a request" : "received");
    note(entry.links, record.warning, "warning");
    entry.record = record;
    const file = download(record.fileName, recordFileBytes(record), record.fileName);
    file.title = "the record file, as velmo receive writes it";
    entry.links.append(file);
    if (record.size > 0) {
        const payload = download("payload", record.payload, payloadFileName(record));
        payload.title = `the payload alone, as ${payloadFileName(record)}`;
        entry.links.append(" ", payload);
    }
}

// The records received that may be kept, as the tool would write them,
// each with its group.
function keptRecords() {
    return state.groups.flatMap((group) =>
        group.rows.filter((e) => e.record && !e.record.damaged).map((e) => ({ group, ...e })),
    );
}

// Every record file of the list in one zip, the files `velmo receive` writes;
// the records of several groups each in a folder of their group.
function downloadAll() {
    const kept = keptRecords();
    const folders = new Set(kept.map((e) => e.group)).size > 1;
    const bytes = zipFiles(
        kept.map(({ group, record }) => ({
            name: folders ? `${group.folder}/${record.fileName}` : record.fileName,
            bytes: recordFileBytes(record),
        })),
    );
    const a = download("", bytes, "velmo-records.zip");
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 0);
}

// ---- Ports ---------------------------------------------------------------------------

// A port in the list, with a progress bar and an outcome of its own; it is
// opened for each transfer and closed after it.
async function addPort(port, link) {
    link ??= await connect({ port, timeout: timeoutSetting() });
    const known = state.ports.find((p) => p.port === port);
    if (known) return known;
    const entry = { port, link, number: ++state.portsMade, present: true };
    link.addEventListener("progress", ({ detail }) => onProgress(entry, detail));
    link.addEventListener("record", ({ detail }) => onRecord(entry, detail));
    link.addEventListener("trace", onTrace);
    const n = entry.number;
    const item = document.createElement("li");
    // Numbers and hexadecimal digits only: nothing of the device's own.
    item.innerHTML =
        `Port ${n}${usbId(port)} <progress max="1" value="0" aria-label="progress of port ${n}">` +
        `</progress><span class="count"></span> <span class="port-status"></span>`;
    [entry.bar, entry.count, entry.status] = item.querySelectorAll("progress, span");
    $("ports").append(item);
    state.ports.push(entry);
    refresh();
    return entry;
}

function usbId(port) {
    const info = port.getInfo?.() ?? {};
    if (info.usbVendorId === undefined) return "";
    return ` (USB ${hex4(info.usbVendorId)}:${hex4(info.usbProductId)})`;
}

// The port as the connect message names it, and how the page reaches it.
function portWords(link, id) {
    if (link.via === "WebUSB")
        return `a USB serial adapter${id} through WebUSB (${link.port.chip} driver)`;
    return `a serial port${id} through Web Serial`;
}

function hex4(n) {
    return n.toString(16).padStart(4, "0");
}

const LINE_WORDS = ": 9600 baud, 8 data bits, 2 stop bits.";

// The chooser's port joins the list (one already in it stays as it is).
async function connectPort() {
    clearMessage();
    state.connecting = true;
    refresh();
    try {
        const link = await connect({ timeout: timeoutSetting() });
        const entry = await addPort(link.port, link);
        $("port-state").textContent =
            `Connected to port ${entry.number}, ${portWords(link, usbId(link.port))}${LINE_WORDS}`;
    } catch (error) {
        if (state.ports.length === 0) $("port-state").textContent = "Not connected.";
        failed(error);
    }
    state.connecting = false;
    refresh();
}

// The ports granted to this page before come back without the chooser.
async function rememberPorts() {
    const source = portSource();
    if (!source) return;
    source.addEventListener("connect", ({ target }) => plugged(target, true).catch(failed));
    source.addEventListener("disconnect", ({ target }) => plugged(target, false));
    for (const port of await source.getPorts()) await addPort(port);
    const numbers = state.ports.map((p) => p.number).join(", ");
    const s = state.ports.length > 1 ? "s" : "";
    if (numbers)
        $("port-state").textContent = `Connected to port${s} ${numbers}, as before${LINE_WORDS}`;
}

// A cable plugged in again is reconnected (a browser may give it as a new
// port of the same USB identity); one pulled out ends the transfer on its
// port by itself (its streams fail: the device went away).
async function plugged(port, present) {
    const id = usbId(port);
    const same = (p) => p.port === port || (present && id && !p.present && usbId(p.port) === id);
    let entry = state.ports.find(same);
    if (entry) entry.port = entry.link.port = port;
    else {
        if (!present) return;
        entry = await addPort(port);
    }
    const { number, status } = entry;
    entry.present = present;
    status.textContent = present ? "plugged in again" : "unplugged";
    status.className = `port-status ${present ? "ok" : "bad"}`;
    $("port-state").textContent = present
        ? `Port ${number} is back: reconnected to it.`
        : `Port ${number} is gone: its device was unplugged; plug it in again to go on.`;
    refresh();
}

// ---- Progress ------------------------------------------------------------------------

// Progress comes with every byte; the page shows the latest once a frame.
function onProgress(port, detail) {
    port.progress = detail;
    if (!state.progressDue) {
        state.progressDue = true;
        requestAnimationFrame(drawProgress);
    }
}

function drawProgress() {
    state.progressDue = false;
    for (const port of state.transferPorts) {
        const detail = port.progress;
        port.progress = null;
        if (detail) drawPortProgress(port, detail);
    }
}

function showPortProgress(port, done, total, text) {
    port.bar.max = Math.max(total, 1);
    port.bar.value = done;
    port.count.textContent = text ? ` ${text}` : "";
}

function drawPortProgress(port, detail) {
    const record = `record ${detail.index + 1}`;
    const bytes = detail.phase === "header" ? "header" : `${detail.done}/${detail.total} B`;
    showPortProgress(port, detail.done, detail.total, `${record}, ${bytes}`);
    if (detail.direction === "send") {
        // The rows of the records follow the first port.
        const entry = state.sendingEntries[detail.index];
        if (entry && port === state.transferPorts[0])
            showProgress(entry.progress, detail.done, detail.total, detail.phase);
        return;
    }
    // A record gets its row once its block is in: the block of END is no record.
    if (detail.phase === "header") {
        setActivity(`Receiving a header block… ${detail.done} bytes`);
        return;
    }
    const entry = incomingRow(port.group, detail.index);
    if (detail.name && entry.name.textContent === "…") entry.name.textContent = detail.name;
    showProgress(entry.progress, detail.done, detail.total, detail.phase);
    setActivity(`Receiving ${detail.name || "a record"}… ${detail.done}/${detail.total} bytes`);
}

// A record sent: its row says so (with several ports, on how many it is).
function onRecord(port, detail) {
    port.progress = null; // the record's own last byte; its outcome follows
    if (detail.direction === "receive") return;
    const entry = state.outgoing.find((e) => e.sending === detail.record);
    if (!entry) return;
    entry.done.push(detail.outcome);
    const ports = state.transferPorts.length;
    if (ports > 1) showOutcome(entry.progress, `done on ${entry.done.length} of ${ports} ports`);
    else showOutcome(entry.progress, detail.outcome === "kept" ? "kept the device's" : "sent");
}

// ---- Transfers -----------------------------------------------------------------------

async function recordsToSend() {
    const records = [];
    state.sendingEntries = [];
    for (const entry of state.outgoing) {
        entry.sending = null;
        entry.done = [];
        if (entry.refusal) continue;
        if (entry.text) {
            try {
                entry.sending = await textRecord(entry.nameInput.value, entry.text);
            } catch (error) {
                if (!(error instanceof VelmoError)) throw error;
                setRefusal(entry, error.message);
                continue;
            }
        } else {
            entry.sending = entry.record;
        }
        showProgress(entry.progress, 0, 1, "payload");
        entry.progress.text.textContent = "";
        entry.progress.td.className = "";
        records.push(entry.sending);
        state.sendingEntries.push(entry);
    }
    return records;
}

// The answer to the device's question whether to replace a record it has.
function replaceAnswer() {
    const choice = $("replace").value;
    if (choice === "yes") return () => true;
    if (choice === "no") return () => false;
    const where = (port) => (state.transferPorts.length > 1 ? ` on port ${port.number}` : "");
    const ask = (port, name) =>
        new Promise((resolve) => {
            const dialog = $("confirm");
            $("confirm-text").textContent =
                `The device${where(port)} already has ${name}: replace it?`;
            dialog.addEventListener("close", () => resolve(dialog.returnValue === "replace"), {
                once: true,
            });
            dialog.returnValue = "";
            dialog.showModal();
        });
    // The ports ask one at a time.
    return (port) => (name) =>
        (state.asking = (state.asking ?? Promise.resolve()).then(() => ask(port, name)));
}

async function sendAll() {
    await transfer("Sending…", async () => {
        const records = await recordsToSend();
        if (records.length === 0) throw new VelmoError("nothing to send: add a file or a value");
        const replace = replaceAnswer();
        return async (port) => {
            const outcomes = await port.link.send(records, { replace: replace(port) });
            const sent = outcomes.filter((o) => o === "sent").length;
            const count = `${records.length} record${records.length === 1 ? "" : "s"}`;
            return { text: `sent ${sent} of ${count}, then END`, kind: "info" };
        };
    });
    markUnfinished();
}

function markUnfinished() {
    const ports = state.transferPorts.length;
    for (const entry of state.outgoing) {
        if (!entry.sending || entry.done.length === ports) continue;
        if (entry.done.length === 0) showOutcome(entry.progress, "not sent", "bad");
        else entry.progress.td.className = "bad";
    }
}

// Each port's records into a group of their own.
async function receiveAll() {
    await transfer("Receiving… start sending on the device", async () => {
        for (const port of state.transferPorts) port.group = newGroup(port);
        return receiveFrom;
    });
}

async function receiveFrom(port) {
    const group = port.group;
    const records = [];
    try {
        for await (const record of port.link.receive()) {
            showReceived(incomingRow(group, records.length), record);
            records.push(record);
            if (!record.damaged) keep(group, record);
        }
    } finally {
        for (const entry of group.rows) {
            if (entry.progress.td.className === "")
                showOutcome(entry.progress, "not received", "bad");
        }
    }
    return receiveOutcome(records);
}

// What a receive that went to its END says: a record not kept makes it a
// failure, told in the core's words; the warnings of records kept follow.
function receiveOutcome(records) {
    const count = records.length;
    let summary = `received ${count} record${count === 1 ? "" : "s"} until END`;
    const damaged = records.filter((r) => r.damaged).map((r) => r.damaged);
    const warnings = records.filter((r) => r.warning).map((r) => r.warning);
    if (damaged.length > 0) {
        summary += `; ${damaged.length} of them damaged, not offered`;
        return {
            text: damaged[0],
            kind: "error",
            more: [...damaged.slice(1), ...warnings, summary],
        };
    }
    if (warnings.length > 0)
        return { text: summary, kind: "warning", outcome: "ok", more: warnings };
    return { text: summary, kind: "info" };
}

// ---- The trace -------------------------------------------------------------------------

function onTrace({ detail }) {
    state.trace.push(detail.line);
    if (state.trace.length > TRACE_LINES_KEPT) {
        state.trace.splice(0, state.trace.length - TRACE_LINES_KEPT);
        state.traceShown = 0;
        $("trace").textContent = "";
    }
    if (!state.traceDue) {
        state.traceDue = true;
        requestAnimationFrame(showTrace);
    }
}

function showTrace() {
    state.traceDue = false;
    const pane = $("trace");
    const atEnd = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
    const lines = state.trace.slice(state.traceShown);
    state.traceShown = state.trace.length;
    if (lines.length > 0) pane.append(lines.join("\n") + "\n");
    if (atEnd) pane.scrollTop = pane.scrollHeight;
}

// ---- Wiring ------------------------------------------------------------------------------

function wire() {
    $("timeout").value = seconds(DEFAULT_TIMEOUT);
    $("connect").addEventListener("click", connectPort);
    $("choose").addEventListener("click", () => $("files").click());
    $("files").addEventListener("change", async (e) => {
        await addFiles([...e.target.files]);
        e.target.value = "";
    });
    const drop = $("drop");
    drop.addEventListener("dragover", (e) => {
        e.preventDefault();
        drop.classList.add("over");
    });
    drop.addEventListener("dragleave", () => drop.classList.remove("over"));
    drop.addEventListener("drop", (e) => {
        e.preventDefault();
        drop.classList.remove("over");
        addFiles([...e.dataTransfer.files]);
    });
    $("value-form").addEventListener("submit", async (e) => {
        e.preventDefault();
        clearMessage();
        try {
            addOutgoing({
                record: await valueRecord($("value-name").value, $("value-number").value),
            });
            $("value-name").value = "";
            $("value-number").value = "";
        } catch (error) {
            failed(error);
        }
    });
    $("send").addEventListener("click", sendAll);
    $("receive").addEventListener("click", receiveAll);
    const cancel = () => state.transferPorts.forEach((port) => port.link.cancel());
    $("cancel").addEventListener("click", cancel);
    document.addEventListener("keydown", (e) => {
        if (e.key === "Escape" && state.running && !$("confirm").open) cancel();
    });
    document.addEventListener("visibilitychange", () => {
        if (state.running && document.visibilityState === "visible") keepScreenOn();
    });
    $("received-clear").addEventListener("click", clearReceived);
    $("download-all").addEventListener("click", downloadAll);
    $("trace-clear").addEventListener("click", () => {
        state.trace = [];
        state.traceShown = 0;
        $("trace").textContent = "";
    });
    $("trace-save").addEventListener("click", () => {
        const a = download(
            "",
            new TextEncoder().encode(state.trace.join("\n") + "\n"),
            "velmo-trace.txt",
        );
        a.click();
        setTimeout(() => URL.revokeObjectURL(a.href), 0);
    });
    if (!portSource()) showMessage(NO_PORTS);
    refresh();
    state.ready = showLimits();
    state.ready.catch(failed);
    state.ready.then(rememberPorts).catch(failed);
    showKept().catch(notKept);
    keepOffline().catch((error) => {
        $("offline").textContent = `This page is not kept for use offline (${error.message}).`;
    });
}

// ---- Records kept in the browser ----------------------------------------------------

// Every record received is kept in the browser's IndexedDB until the user
// clears the list: after a reload it is back, byte for byte. A browser that
// cannot keep them (no room, no IndexedDB) leaves them on the page to
// download, and says so.
const DATABASE = "velmo";
const RECORDS = "records";
let database = null;

function stored(mode, use) {
    database ??= new Promise((resolve, reject) => {
        const request = indexedDB.open(DATABASE, 1);
        request.onupgradeneeded = () =>
            request.result.createObjectStore(RECORDS, { autoIncrement: true });
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
    });
    return database.then(
        (db) =>
            new Promise((resolve, reject) => {
                const t = db.transaction(RECORDS, mode);
                const request = use(t.objectStore(RECORDS));
                t.oncomplete = () => resolve(request.result);
                t.onabort = () => reject(t.error ?? request.error);
            }),
    );
}

function keep(group, record) {
    stored("readwrite", (s) => s.add({ key: group.key, label: group.label, record })).catch(
        notKept,
    );
}

function notKept(error) {
    const why = error?.name ? `${error.name}: ${error.message}` : String(error);
    $("kept").textContent =
        `Records received are not kept in this browser (${why}): download them before you close the page.`;
    $("kept").className = "bad";
}

async function showKept() {
    const kept = await stored("readonly", (s) => s.getAll());
    const groups = new Map();
    for (const { key, label, record } of kept) {
        if (!groups.has(key)) groups.set(key, newGroup(null, { key, label }));
        const group = groups.get(key);
        showReceived(incomingRow(group, group.rows.length), record);
    }
}

async function clearReceived() {
    if (state.running) return;
    for (const group of state.groups) group.body.remove();
    state.groups = [];
    refresh();
    await stored("readwrite", (s) => s.clear()).catch(notKept);
}

// ---- The screen stays on during a transfer -------------------------------------------

// A browser without the lock, or one that refuses it, transfers all the same.
async function keepScreenOn() {
    try {
        const lock = await navigator.wakeLock?.request("screen");
        if (state.running) state.wakeLock = lock;
        else lock?.release();
    } catch {
        // No lock: the screen may dim; the transfer goes on.
    }
}

function letScreenSleep() {
    state.wakeLock?.release().catch(() => {});
    state.wakeLock = null;
}

// ---- Offline -----------------------------------------------------------------------------

// The service worker keeps this version of the page for use with no network.
// A newer version installs beside it and waits; the page offers it, and
// switches (reloading) only when the user says so, never in a transfer.
async function keepOffline() {
    const workers = navigator.serviceWorker;
    if (!workers) return;
    let switching = false;
    workers.addEventListener("controllerchange", () => {
        if (switching) location.reload();
    });
    const offer = (worker) => {
        $("update").hidden = false;
        $("update-now").onclick = () => {
            if (state.running) return;
            switching = true;
            worker.postMessage({ type: "activate" });
        };
    };
    // The version shown does not wait for the registration: a registration
    // may wait for others of the same page.
    const registered = workers.register("sw.js").then((registration) => {
        if (registration.waiting && workers.controller) offer(registration.waiting);
        registration.addEventListener("updatefound", () => {
            const worker = registration.installing;
            worker?.addEventListener("statechange", () => {
                if (worker.state === "installed" && workers.controller) offer(worker);
            });
        });
    });
    // The version this page is kept as, from the worker that keeps it.
    const { active } = await workers.ready;
    const answer = new MessageChannel();
    answer.port1.onmessage = ({ data }) => {
        $("offline").textContent =
            `Version ${data.VERSION}, kept on this device: the page opens with no network.`;
    };
    active.postMessage({ type: "version" }, [answer.port2]);
    await registered;
}

// The limits the core checks, where the page asks for what they bound.
async function showLimits() {
    state.limits = await limits();
    const { value, text, name, timeout } = state.limits;
    $("value-name").size = name;
    $("value-number").placeholder = `0 to ${value}`;
    $("timeout").max = seconds(timeout);
    $("text-limit").textContent = String(text);
}

wire();
