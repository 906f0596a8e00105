// SPDX-License-Identifier: MIT
// What a person does on the page, and what they read there: clicks, keys,
// files and what the page shows. Every wait is bounded.
import fsp from "node:fs/promises";
import path from "node:path";

const WAIT_MS = 30_000;

export class User {
    constructor(page) {
        this.page = page;
    }

    async connect({ timeout } = {}) {
        if (timeout !== undefined) await this.setTimeout(timeout);
        await this.page.click("#connect");
        // The button is disabled from the click until the port is in the list.
        await this.page.waitForFunction(
            () =>
                !document.getElementById("connect").disabled &&
                document.getElementById("port-state").textContent.startsWith("Connected"),
            { timeout: WAIT_MS },
        );
    }

    /** Sets the wait for each byte, given in tenths as the tool takes it; the page asks for seconds. */
    async setTimeout(tenths) {
        const seconds = (tenths / 10).toFixed(1);
        await this.page.$eval("#timeout", (input, value) => (input.value = value), seconds);
    }

    /** Picks files with the page's file picker. */
    async chooseFiles(files) {
        const [chooser] = await Promise.all([
            this.page.waitForFileChooser({ timeout: WAIT_MS }),
            this.page.click("#choose"),
        ]);
        const before = await this.outgoingCount();
        await chooser.accept(files);
        await this.waitForOutgoing(before + files.length);
    }

    /** Drops files ({ name, bytes }) on the drop zone. */
    async dropFiles(files) {
        const before = await this.outgoingCount();
        await this.page.evaluate(
            (list) => {
                const transfer = new DataTransfer();
                for (const { name, bytes } of list)
                    transfer.items.add(new File([new Uint8Array(bytes)], name));
                const zone = document.getElementById("drop");
                zone.dispatchEvent(
                    new DragEvent("dragover", {
                        dataTransfer: transfer,
                        bubbles: true,
                        cancelable: true,
                    }),
                );
                zone.dispatchEvent(
                    new DragEvent("drop", {
                        dataTransfer: transfer,
                        bubbles: true,
                        cancelable: true,
                    }),
                );
            },
            files.map(({ name, bytes }) => ({ name, bytes: Array.from(bytes) })),
        );
        await this.waitForOutgoing(before + files.length);
    }

    async addValue(name, number) {
        const before = await this.outgoingCount();
        await this.page.type("#value-name", name);
        await this.page.type("#value-number", String(number));
        await this.page.click("#value-form button");
        await this.waitForOutgoing(before + 1);
    }

    outgoingCount() {
        return this.page.$$eval("#outgoing tbody tr", (rows) => rows.length);
    }

    async waitForOutgoing(count) {
        await this.page.waitForFunction(
            (n) => document.querySelectorAll("#outgoing tbody tr").length >= n,
            { timeout: WAIT_MS },
            count,
        );
    }

    async setTextName(row, name) {
        const input = await this.page.$(`#outgoing tbody tr:nth-child(${row + 1}) input`);
        await input.click({ count: 3 });
        await input.type(name);
    }

    async chooseReplace(answer) {
        await this.page.select("#replace", answer);
    }

    /**
     * Starts a transfer with the button `id` ("send", "receive"): the page
     * clears its message and enables Cancel as the button is pressed, so it
     * is running, or has already ended with a message.
     */
    async start(id) {
        await this.page.click(`#${id}`);
        await this.page.waitForFunction(
            () =>
                !document.getElementById("cancel").disabled ||
                !document.getElementById("message").hidden,
            { timeout: WAIT_MS },
        );
    }

    /** Waits until no transfer runs; resolves to the page's message. */
    async finished() {
        await this.page.waitForFunction(() => document.getElementById("cancel").disabled, {
            timeout: WAIT_MS,
        });
        return this.message();
    }

    async send() {
        await this.start("send");
        return this.finished();
    }

    async receive() {
        await this.start("receive");
        return this.finished();
    }

    message() {
        return this.page.$eval("#message", (box) => (box.hidden ? "" : box.textContent));
    }

    /**
     * The rows of a list ("outgoing", or "incoming": every group's, or the
     * last group's with `lastGroup`) as the page shows them.
     */
    rows(list, { lastGroup = false } = {}) {
        const body = lastGroup ? "tbody:last-of-type" : "tbody";
        return this.page.$$eval(`#${list} ${body} tr:not(.group)`, (rows) =>
            rows.map((row) => {
                const cells = [...row.cells].map(
                    (c) => c.querySelector("input")?.value ?? c.textContent.trim(),
                );
                const [, name, size, value, progress] = cells;
                // The kind's label ("TXT/PG") and the words shown before it.
                const code = row.cells[0].querySelector(".code");
                const kind = code?.textContent ?? "";
                const words = code ? cells[0].slice(0, -kind.length).trim() : cells[0];
                const links = [...row.querySelectorAll("a[download]")].map((a) => a.download);
                return { kind, words, name, size, value, progress, links };
            }),
        );
    }

    trace() {
        return this.page.$eval("#trace", (pane) => pane.textContent);
    }

    /** The files the received list offers for download: { fileName: bytes }. */
    async offeredFiles() {
        const files = await this.page.$$eval("#incoming a[download]", (links) =>
            Promise.all(
                links.map(async (a) => [
                    a.download,
                    Array.from(new Uint8Array(await (await fetch(a.href)).arrayBuffer())),
                ]),
            ),
        );
        return Object.fromEntries(files.map(([name, bytes]) => [name, Uint8Array.from(bytes)]));
    }

    /**
     * Downloads the file `fileName` as the browser saves it into `dir`, with
     * a click on `selector` (default: the received list's link of that name).
     */
    async download(browser, dir, fileName, selector = `#incoming a[download="${fileName}"]`) {
        const session = await browser.target().createCDPSession();
        await session.send("Browser.setDownloadBehavior", {
            behavior: "allow",
            downloadPath: dir,
            eventsEnabled: true,
        });
        const done = new Promise((resolve, reject) => {
            const timer = setTimeout(
                () => reject(new Error(`${fileName} was not downloaded`)),
                WAIT_MS,
            );
            session.on("Browser.downloadProgress", (event) => {
                if (event.state === "inProgress") return;
                clearTimeout(timer);
                if (event.state === "completed") resolve();
                else reject(new Error(`the download of ${fileName} was ${event.state}`));
            });
        });
        await this.page.click(selector);
        await done;
        await session.detach();
        return new Uint8Array(await fsp.readFile(path.join(dir, fileName)));
    }
}
