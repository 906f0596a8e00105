// SPDX-License-Identifier: MIT
// The page with no network: after one visit its service worker keeps it,
// module and WebAssembly included, so that it opens and works with the
// server gone; it can be installed; and a new build is offered to the open
// page, which switches to it only when the user says so.
import assert from "node:assert/strict";
import fsp from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import { filesOf } from "./fixtures.mjs";
import { openPage, serve, startPeer, testRig, webDir } from "./harness.mjs";
import { User } from "./user.mjs";

const WAIT_MS = 20_000;

const rig = testRig({ serve: false });
const { cleanups, folder } = rig;

// A copy of the built page on a server of its own (an origin of its own, so
// that its worker is the test's alone).
async function site() {
    const dir = await folder();
    await fsp.cp(webDir, dir, { recursive: true });
    const server = await serve(dir);
    cleanups.push(() => server.close());
    return { dir, server };
}

async function builtVersion(dir) {
    const worker = await fsp.readFile(path.join(dir, "sw.js"), "utf8");
    return worker.match(/const VERSION = "(\w+)"/)[1];
}

// The version the page says it is kept as, once its worker keeps it.
async function keptVersion(page) {
    await page.waitForFunction(
        () => /^Version \w+, kept/.test(document.getElementById("offline").textContent),
        { timeout: WAIT_MS },
    );
    return page.$eval("#offline", (p) => p.textContent.match(/^Version (\w+)/)[1]);
}

test("after one visit the page opens, sends and receives with its server stopped", async () => {
    const { dir, server } = await site();
    const { page, bridge, problems } = await openPage(rig.browser, server.url);
    cleanups.push(() => page.close());
    const version = await keptVersion(page);
    assert.equal(version, await builtVersion(dir));

    // Installable as an app: a manifest with a name and an icon, and a worker.
    const { installabilityErrors } = await bridge.cdp.send("Page.getInstallabilityErrors");
    assert.deepEqual(installabilityErrors, []);
    // The WebAssembly came once, asked for by the page's preload: the module
    // took the preloaded response rather than fetching it again.
    const wasm = await page.evaluate(() =>
        performance
            .getEntriesByType("resource")
            .filter((e) => e.name.endsWith(".wasm"))
            .map((e) => e.initiatorType),
    );
    assert.deepEqual(wasm, ["link"]);

    await server.close();
    await page.reload({ waitUntil: "load" });
    assert.equal(await keptVersion(page), version);

    const store = await folder();
    const peer = await startPeer({ store, role: "receive", sessions: 1 });
    cleanups.push(() => peer.stop());
    bridge.device = peer.path;
    const user = new User(page);
    await user.connect();
    await user.addValue("OFF", 9);
    assert.equal(await user.send(), "sent 1 of 1 record, then END");
    await peer.finished();

    const back = await startPeer({ store, role: "send", sessions: 1 });
    cleanups.push(() => back.stop());
    bridge.device = back.path;
    assert.equal(await user.receive(), "received 1 record until END");
    assert.deepEqual((await user.offeredFiles())["OFF.val"], (await filesOf(store))["OFF.val"]);
    assert.deepEqual(problems, []);
});

test("a new build is offered to the open page and taken when the user says so", async () => {
    const { dir, server } = await site();
    const { page, problems } = await openPage(rig.browser, server.url);
    cleanups.push(() => page.close());
    const old = await keptVersion(page);
    assert.equal(await page.$eval("#update", (e) => e.checkVisibility()), false);

    // A new build: another version in the worker, a page that changed.
    const worker = path.join(dir, "sw.js");
    await fsp.writeFile(
        worker,
        (await fsp.readFile(worker, "utf8")).replace(`"${old}"`, '"nextbuild"'),
    );
    await fsp.appendFile(path.join(dir, "page.css"), "\n/* the next build */\n");
    await page.evaluate(() => navigator.serviceWorker.getRegistration().then((r) => r.update()));
    await page.waitForSelector("#update:not([hidden])", { timeout: WAIT_MS });
    // Until the user takes it, the page and its files stay those of the old version.
    assert.equal(await keptVersion(page), old);
    const before = await page.evaluate(() => fetch("page.css").then((r) => r.text()));
    assert.doesNotMatch(before, /the next build/);

    await Promise.all([page.waitForNavigation({ timeout: WAIT_MS }), page.click("#update-now")]);
    assert.equal(await keptVersion(page), "nextbuild");
    assert.deepEqual(await page.evaluate(() => caches.keys()), ["velmo-nextbuild"]);
    const after = await page.evaluate(() => fetch("page.css").then((r) => r.text()));
    assert.match(after, /the next build/);
    assert.deepEqual(problems, []);
});
