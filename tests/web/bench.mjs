// SPDX-License-Identifier: MIT
// Figures of the browser page (a benchmark, not a test; web/bench.sh runs it):
//  - the same 3 KB text record over the paced virtual device (9600 baud 8N2
//    both ways), received and sent by the page and by the velmo tool: the
//    time the line was busy, from the first byte to the last as the device's
//    own trace stamps them, and the ratio tool / page (1.00: the page is as
//    fast as the tool; the line is the limit);
//  - the shipped size of the page and of its module and scripts (tests/web/size.mjs).
import fsp from "node:fs/promises";
import path from "node:path";

import { filesOf, pattern, putWithTool } from "./fixtures.mjs";
import { launch, openPage, serve, startPeer, temporaryDir, velmo, webDir } from "./harness.mjs";
import { kilobytes, report, shippedSize } from "./size.mjs";
import { User } from "./user.mjs";

const RUNS = Number(process.env.VELMO_BENCH_RUNS ?? 3);
const TEXT_BYTES = 3072;

// Seconds from the first byte to the last in a trace of `velmo peer`.
async function lineSeconds(traceFile) {
    const stamps = [];
    for (const line of (await fsp.readFile(traceFile, "utf8")).split("\n")) {
        const match = /^\s*(\d+\.\d+) (host|device) /.exec(line);
        if (match) stamps.push(Number(match[1]));
    }
    if (stamps.length < 2) throw new Error(`no bytes in ${traceFile}`);
    return stamps.at(-1) - stamps[0];
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

async function pacedPeer(store, role, dir) {
    const trace = path.join(dir, `trace-${Date.now()}-${Math.random().toString(36).slice(2)}.txt`);
    const peer = await startPeer({
        store,
        role,
        pace: true,
        sessions: 1,
        faults: ["--trace", trace],
    });
    return { peer, trace };
}

async function main() {
    const work = await temporaryDir("velmo-web-bench-");
    const server = await serve();
    const chrome = await launch();
    try {
        const textFile = path.join(work, "text.txt");
        await fsp.writeFile(
            textFile,
            pattern(TEXT_BYTES, 1).map((b) => 0x20 + (b % 0x5e)),
        );
        const store = path.join(work, "store");
        await fsp.mkdir(store);
        await putWithTool(store, { text: { name: "TEXT", file: textFile } });
        const empty = path.join(work, "empty");
        await fsp.mkdir(empty);

        const { page, bridge } = await openPage(chrome.browser, server.url);
        const user = new User(page);
        const times = { receive: { page: [], tool: [] }, send: { page: [], tool: [] } };
        let connected = false;
        for (let run = 0; run < RUNS; run++) {
            // Receive: the paced device sends its store.
            let { peer, trace } = await pacedPeer(store, "send", work);
            bridge.device = peer.path;
            if (!connected) {
                await user.connect();
                await user.chooseFiles([textFile]);
                await user.setTextName(0, "TEXT");
                connected = true;
            }
            const received = await user.receive();
            if (!received.startsWith("received 1 record"))
                throw new Error(`the page failed: ${received}`);
            await peer.finished();
            times.receive.page.push(await lineSeconds(trace));

            ({ peer, trace } = await pacedPeer(store, "send", work));
            const into = await temporaryDir("velmo-web-bench-into-");
            const result = await velmo(["receive", peer.path, "--quiet", "--dir", into]);
            await peer.finished();
            if (result.code !== 0) throw new Error(`velmo receive failed: ${result.stderr}`);
            await fsp.rm(into, { recursive: true });
            times.receive.tool.push(await lineSeconds(trace));

            // Send: the page and the tool send the same record to the paced device.
            ({ peer, trace } = await pacedPeer(empty, "receive", work));
            bridge.device = peer.path;
            const sent = await user.send();
            if (!sent.startsWith("sent 1 of 1")) throw new Error(`the page failed: ${sent}`);
            await peer.finished();
            times.send.page.push(await lineSeconds(trace));

            ({ peer, trace } = await pacedPeer(empty, "receive", work));
            const sendResult = await velmo([
                "send",
                peer.path,
                "--quiet",
                "--text",
                "TEXT",
                textFile,
            ]);
            await peer.finished();
            if (sendResult.code !== 0) throw new Error(`velmo send failed: ${sendResult.stderr}`);
            times.send.tool.push(await lineSeconds(trace));
        }
        if (Object.keys(await filesOf(empty)).length !== 1)
            throw new Error("the device did not keep the text");

        console.log(
            `velmo web benchmark: a ${TEXT_BYTES}-byte text record, paced device, median of ${RUNS}`,
        );
        // The median, and the best run: a busy machine delays the device's
        // pacing, more so while a browser runs beside it.
        for (const [direction, t] of Object.entries(times)) {
            for (const [label, pick] of [
                ["median", median],
                ["best", (v) => Math.min(...v)],
            ]) {
                const pageTime = pick(t.page);
                const toolTime = pick(t.tool);
                console.log(
                    `  ${direction.padEnd(8)} ${label.padEnd(6)} page ${pageTime.toFixed(3)} s   ` +
                        `tool ${toolTime.toFixed(3)} s   tool/page ${(toolTime / pageTime).toFixed(3)}   ` +
                        `page/tool ${(pageTime / toolTime).toFixed(3)}`,
                );
            }
        }

        const { files } = await shippedSize(webDir);
        const scripts = files.filter((f) => /\.(js|wasm)$/.test(f.name) && f.name !== "sw.js");
        const sum = (list) => list.reduce((n, f) => n + f.gzipped, 0);
        await report(webDir);
        console.log(`  of it the module and scripts: ${kilobytes(sum(scripts))}`);
    } finally {
        await chrome.close();
        await server.close();
        await fsp.rm(work, { recursive: true, force: true });
    }
}

await main();
