// The page: a port, records to send, records received, the trace.
import {
    DEFAULT_TIMEOUT,
    VelmoError,
    connect,
    loadModule,
    readRecordFile,
    recordFileBytes,
    textRecord,
    valueRecord,
} from "./velmo.js";

const $ = (id) => document.getElementById(id);
const TRACE_LINES_KEPT = 20000;

const state = {
    link: null,
    running: false,
    outgoing: [], // { record } or { text: bytes, fileName, nameInput }, with row and progress
    incoming: [], // { row, progress, record }
    trace: [],
    traceShown: 0,
};

// ---- Messages ------------------------------------------------------------------

// The tool's messages say what happened, then after a colon what to try.
function showMessage(text, kind = "error") {
    const box = $("message");
    box.className = kind;
    box.replaceChildren();
    const colon = kind === "error" ? text.indexOf(": ") : -1;
    if (colon > 0) {
        const fact = document.createElement("strong");
        fact.textContent = text.slice(0, colon);
        const hint = document.createElement("span");
        hint.className = "hint-text";
        hint.textContent = text.slice(colon + 2);
        box.append(fact, ": ", hint);
    } else {
        box.textContent = text;
    }
    box.hidden = false;
}

function clearMessage() {
    $("message").hidden = true;
}

function failed(error) {
    if (!(error instanceof VelmoError)) console.error(error);
    showMessage(
        error instanceof VelmoError ? error.message : `unexpected failure: ${error.message}`,
    );
}

function setActivity(text) {
    $("activity").textContent = text;
}

// ---- Buttons -------------------------------------------------------------------

function refresh() {
    const ready = state.link !== null && !state.running;
    $("send").disabled = !ready || state.outgoing.length === 0;
    $("receive").disabled = !ready;
    $("cancel").disabled = !state.running;
    $("connect").disabled = state.running;
    document.body.classList.toggle("running", state.running);
    $("outgoing").hidden = state.outgoing.length === 0;
    $("incoming").hidden = state.incoming.length === 0;
}

function timeoutSetting() {
    const value = Number($("timeout").value);
    if (!Number.isInteger(value) || value < 1 || value > 255) {
        $("timeout").focus();
        throw new VelmoError(
            `a time-out is 1 to 255 tenths of a second, not '${$("timeout").value}'`,
        );
    }
    return value;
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

function progressCell(row) {
    const bar = document.createElement("progress");
    bar.max = 1;
    bar.value = 0;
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

function describe(record) {
    return record.value === undefined ? "" : String(record.value);
}

function defaultTextName(fileName) {
    const base = fileName.replace(/\.[^.]*$/, "");
    const name = [...base]
        .filter((c) => c > " " && c <= "~")
        .join("")
        .slice(0, 8);
    return name || "TEXT";
}

function addOutgoing(entry) {
    const row = $("outgoing").tBodies[0].insertRow();
    if (entry.record) {
        cell(row, entry.record.kind);
        cell(row, entry.record.name || "(no name)");
        cell(row, `${entry.record.size} B`);
        cell(row, describe(entry.record));
    } else {
        cell(row, "TXT/PG");
        const input = document.createElement("input");
        input.value = defaultTextName(entry.fileName);
        input.maxLength = 8;
        input.size = 8;
        input.spellcheck = false;
        input.setAttribute("aria-label", `Record name for ${entry.fileName}`);
        entry.nameInput = input;
        cell(row, input);
        cell(row, `${entry.text.length} B`);
        cell(row, "");
    }
    entry.progress = progressCell(row);
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "✕";
    remove.setAttribute("aria-label", "Remove from the list");
    remove.addEventListener("click", () => {
        if (state.running) return;
        state.outgoing.splice(state.outgoing.indexOf(entry), 1);
        row.remove();
        refresh();
    });
    cell(row, remove);
    entry.row = row;
    state.outgoing.push(entry);
    refresh();
}

async function addFiles(files) {
    clearMessage();
    for (const file of files) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        try {
            addOutgoing({ record: await readRecordFile(bytes, file.name) });
        } catch (error) {
            if (error.code === "not-a-record-file")
                addOutgoing({ text: bytes, fileName: file.name });
            else failed(error);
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

// The payload as a plain file: text as .txt, anything else as .bin.
function payloadFileName(record) {
    const base = record.fileName.replace(/\.[^.]*$/, "");
    return `${base}-payload.${record.kind === "TXT/PG" ? "txt" : "bin"}`;
}

function incomingRow(index) {
    while (state.incoming.length <= index) {
        const row = $("incoming").tBodies[0].insertRow();
        const kind = cell(row, "");
        const name = cell(row, "…");
        const size = cell(row, "");
        const value = cell(row, "");
        const progress = progressCell(row);
        const links = cell(row, "");
        state.incoming.push({ row, kind, name, size, value, progress, links });
    }
    refresh();
    return state.incoming[index];
}

function showReceived(entry, record) {
    entry.kind.textContent = record.kind;
    entry.name.textContent = record.name || "(no name)";
    entry.size.textContent = `${record.size} B`;
    entry.value.textContent = describe(record);
    if (record.damaged) {
        showOutcome(entry.progress, "damaged", "bad");
        showMessage(record.damaged);
        return;
    }
    showOutcome(entry.progress, record.request ? "a request" : "received");
    const file = download(record.fileName, recordFileBytes(record), record.fileName);
    file.title = "the record file, as velmo receive writes it";
    entry.links.append(file);
    if (record.size > 0) {
        const payload = download("payload", record.payload, payloadFileName(record));
        payload.title = `the payload alone, as ${payloadFileName(record)}`;
        entry.links.append(" ", payload);
    }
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
            `Connected to a serial port${id}: 9600 baud, 8 data bits, 2 stop bits.`;
        state.link.addEventListener("progress", onProgress);
        state.link.addEventListener("record", onRecord);
        state.link.addEventListener("trace", onTrace);
    } catch (error) {
        $("port-state").textContent = "Not connected.";
        failed(error);
    }
    refresh();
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
        const entry = state.outgoing[detail.index];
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

async function recordsToSend() {
    const records = [];
    for (const entry of state.outgoing) {
        if (!entry.record) {
            try {
                entry.sending = await textRecord(entry.nameInput.value, entry.text, entry.fileName);
            } catch (error) {
                entry.nameInput.focus();
                throw error;
            }
        } else {
            entry.sending = entry.record;
        }
        showProgress(entry.progress, 0, 1, "payload");
        entry.progress.text.textContent = "";
        entry.progress.td.className = "";
        records.push(entry.sending);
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
            $("confirm-text").textContent = `The device already has '${name}': replace it?`;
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
        if (entry.progress.td.className === "") showOutcome(entry.progress, "not sent", "bad");
    }
}

async function receiveAll() {
    for (const entry of state.incoming) entry.row.remove();
    state.incoming = [];
    await running("Receiving… start sending on the device", async () => {
        let count = 0;
        for await (const record of state.link.receive()) {
            showReceived(incomingRow(count), record);
            count++;
        }
        showMessage(`received ${count} record${count === 1 ? "" : "s"} until END`, "info");
    });
    for (const entry of state.incoming) {
        if (entry.progress.td.className === "") showOutcome(entry.progress, "not received", "bad");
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
    $("timeout").value = String(DEFAULT_TIMEOUT);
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
    if (!globalThis.navigator?.serial) {
        showMessage(
            "this browser has no Web Serial: use a Chromium-based browser (Chrome, Edge) " +
                "on a page served from https or localhost",
        );
    }
    refresh();
    loadModule().catch(failed);
}

wire();
