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
// keys are the core's labels: the page test that receives every kind from
// the virtual device checks each label it gets against its words here.
const KIND_WORDS = {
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
    link: null,
    running: false,
    // { record }, { text: bytes, fileName, nameInput } or { fileName, size }, with
    // row and progress, and refusal: the core's reason it cannot go, or null
    outgoing: [],
    incoming: [], // { row, progress, record }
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

function refresh() {
    const ready = state.link !== null && !state.running;
    $("send").disabled = !ready || sendable().length === 0;
    $("receive").disabled = !ready;
    $("cancel").disabled = !state.running;
    $("connect").disabled = state.running;
    document.body.classList.toggle("running", state.running);
    $("outgoing").hidden = state.outgoing.length === 0;
    $("incoming").hidden = state.incoming.length === 0;
    $("download-all").hidden = keptRecords().length === 0;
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

async function running(label, work) {
    clearMessage();
    state.link.timeout = timeoutSetting();
    state.running = true;
    setActivity(label);
    refresh();
    try {
        await work();
    } catch (error) {
        failed(error);
    } finally {
        state.progress = null;
        state.running = false;
        setActivity("");
        refresh();
    }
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

function incomingRow(index) {
    while (state.incoming.length <= index) {
        const row = $("incoming").tBodies[0].insertRow();
        const kind = cell(row, "");
        const name = cell(row, "…");
        const size = cell(row, "");
        const value = cell(row, "");
        const progress = progressCell(row, `record ${state.incoming.length + 1}`);
        const links = cell(row, "");
        state.incoming.push({ row, kind, name, size, value, progress, links });
    }
    refresh();
    return state.incoming[index];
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

// The records received that may be kept, as the tool would write them.
function keptRecords() {
    return state.incoming.map((e) => e.record).filter((r) => r && !r.damaged);
}

// Every record file of the list in one zip, the files `velmo receive` writes.
function downloadAll() {
    const records = keptRecords();
    const bytes = zipFiles(records.map((r) => ({ name: r.fileName, bytes: recordFileBytes(r) })));
    const a = download("", bytes, "velmo-records.zip");
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 0);
}

// ---- Transfers ---------------------------------------------------------------------

async function connectPort() {
    clearMessage();
    try {
        state.link = null;
        refresh();
        state.link = await connect({ timeout: timeoutSetting() });
        const info = state.link.port.getInfo?.() ?? {};
        const id =
            info.usbVendorId === undefined
                ? ""
                : ` (USB ${hex4(info.usbVendorId)}:${hex4(info.usbProductId)})`;
        $("port-state").textContent =
            `Connected to ${portWords(state.link, id)}: 9600 baud, 8 data bits, 2 stop bits.`;
        state.link.addEventListener("progress", onProgress);
        state.link.addEventListener("record", onRecord);
        state.link.addEventListener("trace", onTrace);
    } catch (error) {
        $("port-state").textContent = "Not connected.";
        failed(error);
    }
    refresh();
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

// Progress comes with every byte; the page shows the latest once a frame.
function onProgress({ detail }) {
    state.progress = detail;
    if (!state.progressDue) {
        state.progressDue = true;
        requestAnimationFrame(drawProgress);
    }
}

function drawProgress() {
    state.progressDue = false;
    const detail = state.progress;
    state.progress = null;
    if (!detail) return;
    if (detail.direction === "send") {
        const entry = state.sendingEntries[detail.index];
        if (entry) showProgress(entry.progress, detail.done, detail.total, detail.phase);
        return;
    }
    // A record gets its row once its block is in: the block of END is no record.
    if (detail.phase === "header") {
        setActivity(`Receiving a header block… ${detail.done} bytes`);
        return;
    }
    const entry = incomingRow(detail.index);
    if (detail.name && entry.name.textContent === "…") entry.name.textContent = detail.name;
    showProgress(entry.progress, detail.done, detail.total, detail.phase);
    setActivity(`Receiving ${detail.name || "a record"}… ${detail.done}/${detail.total} bytes`);
}

function onRecord({ detail }) {
    state.progress = null; // the record's own last byte; its outcome follows
    if (detail.direction === "receive") return;
    const entry = state.outgoing.find((e) => e.sending === detail.record);
    if (entry)
        showOutcome(entry.progress, detail.outcome === "kept" ? "kept the device's" : "sent");
}

// The records of the rows that can go; a row the core refuses is not sent.
// state.sendingEntries holds the rows of the records, in their order.
async function recordsToSend() {
    const records = [];
    state.sendingEntries = [];
    for (const entry of state.outgoing) {
        entry.sending = null;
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

function replaceAnswer() {
    const choice = $("replace").value;
    if (choice === "yes") return true;
    if (choice === "no") return false;
    return (name) =>
        new Promise((resolve) => {
            const dialog = $("confirm");
            $("confirm-text").textContent = `The device already has ${name}: replace it?`;
            dialog.addEventListener("close", () => resolve(dialog.returnValue === "replace"), {
                once: true,
            });
            dialog.returnValue = "";
            dialog.showModal();
        });
}

async function sendAll() {
    await running("Sending…", async () => {
        const records = await recordsToSend();
        if (records.length === 0) throw new VelmoError("nothing to send: add a file or a value");
        const outcomes = await state.link.send(records, { replace: replaceAnswer() });
        const sent = outcomes.filter((o) => o === "sent").length;
        showMessage(
            `sent ${sent} of ${records.length} record${records.length === 1 ? "" : "s"}, then END`,
            "info",
        );
    });
    markUnfinished();
}

function markUnfinished() {
    for (const entry of state.outgoing) {
        if (entry.sending && entry.progress.td.className === "")
            showOutcome(entry.progress, "not sent", "bad");
    }
}

async function receiveAll() {
    for (const entry of state.incoming) entry.row.remove();
    state.incoming = [];
    await running("Receiving… start sending on the device", async () => {
        const records = [];
        for await (const record of state.link.receive()) {
            showReceived(incomingRow(records.length), record);
            records.push(record);
        }
        showReceiveOutcome(records);
    });
    for (const entry of state.incoming) {
        if (entry.progress.td.className === "") showOutcome(entry.progress, "not received", "bad");
    }
}

// What a receive that went to its END says: a record not kept makes it a
// failure, told in the core's words; the warnings of records kept follow.
function showReceiveOutcome(records) {
    const count = records.length;
    let summary = `received ${count} record${count === 1 ? "" : "s"} until END`;
    const damaged = records.filter((r) => r.damaged).map((r) => r.damaged);
    const warnings = records.filter((r) => r.warning).map((r) => r.warning);
    if (damaged.length > 0) {
        summary += `; ${damaged.length} of them damaged, not offered`;
        showMessage(damaged[0], "error", { more: [...damaged.slice(1), ...warnings, summary] });
    } else if (warnings.length > 0) {
        showMessage(summary, "warning", { outcome: "ok", more: warnings });
    } else {
        showMessage(summary, "info");
    }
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
    $("cancel").addEventListener("click", () => state.link?.cancel());
    document.addEventListener("keydown", (e) => {
        if (e.key === "Escape" && state.running && !$("confirm").open) state.link?.cancel();
    });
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
    keepOffline().catch((error) => {
        $("offline").textContent = `This page is not kept for use offline (${error.message}).`;
    });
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
