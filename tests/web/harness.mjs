// SPDX-License-Identifier: MIT
// The rig of the browser tests and the benchmark: the built page served on
// localhost, headless Chromium driven by puppeteer-core (the browser of the
// machine; nothing is downloaded), the virtual device (`velmo peer`) on a
// pseudo-terminal, and a serial port for the page whose streams this process
// bridges to that pseudo-terminal. The page sees an object with the
// interface of the browser's SerialPort and knows nothing else of it.
//
// Settings (environment): VELMO_BUILD (the native build folder, default
// build), VELMO_WEB (the built page, default $VELMO_BUILD/web), CHROMIUM (the
// browser; default: chromium found on PATH), VELMO_WEB_COVERAGE (a folder:
// each page's coverage goes there, see countCoverage).
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import fsp from "node:fs/promises";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import tty from "node:tty";
import { after, before } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";

import puppeteer from "puppeteer-core";

const run = promisify(execFile);

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const buildDir = path.resolve(root, process.env.VELMO_BUILD ?? "build");
export const webDir = path.resolve(root, process.env.VELMO_WEB ?? path.join(buildDir, "web"));
export const velmoTool = path.join(buildDir, "tools/velmo/velmo");
// What a test run leaves to look at: the screenshot, traces of failures.
export const artifactDir = path.join(buildDir, "web-artifacts");

// Every wait of the rig is bounded by this, so that nothing can hang.
const LONGEST_WAIT_MS = 60_000;

export async function temporaryDir(prefix = "velmo-web-") {
    return fsp.mkdtemp(path.join(os.tmpdir(), prefix));
}

// ---- The page on localhost -------------------------------------------------

const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".wasm": "application/wasm",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".webmanifest": "application/manifest+json",
};

/**
 * Serves `dir` on a free port of 127.0.0.1 (or on `port`, to serve a page
 * again where it was); resolves to { url, port, close() }.
 */
export async function serve(dir = webDir, { port = 0 } = {}) {
    const server = http.createServer(async (request, response) => {
        const name = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
        const file = path.join(dir, name === "/" ? "index.html" : name);
        if (!file.startsWith(dir + path.sep)) {
            response.writeHead(403).end();
            return;
        }
        try {
            const body = await fsp.readFile(file);
            const type = TYPES[path.extname(file)] ?? "application/octet-stream";
            response.writeHead(200, { "content-type": type, "cache-control": "no-store" });
            response.end(body);
        } catch {
            response.writeHead(404).end();
        }
    });
    await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
    return {
        url: `http://localhost:${server.address().port}/`,
        port: server.address().port,
        close: () =>
            new Promise((resolve) => {
                server.close(resolve);
                server.closeAllConnections();
            }),
    };
}

// ---- The browser -----------------------------------------------------------

export function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
        for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
            const candidate = path.join(dir, name);
            if (fs.existsSync(candidate)) return candidate;
        }
    }
    throw new Error(
        "no chromium on PATH: install it (apt-get install -y chromium) or set CHROMIUM",
    );
}

/** Headless Chromium with a fresh profile; resolves to { browser, close() }. */
export async function launch() {
    const profile = await temporaryDir("velmo-web-profile-");
    const args = [
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        `--user-data-dir=${profile}`,
    ];
    // Chromium will not start as root with its sandbox; users are not root.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    const browser = await puppeteer.launch({
        executablePath: findChromium(),
        headless: true,
        args,
        ignoreDefaultArgs: ["--headless=new"],
        protocolTimeout: LONGEST_WAIT_MS,
    });
    return {
        browser,
        close: async () => {
            for (const page of await browser.pages()) await saveCoverage(page);
            await browser.close();
            await fsp.rm(profile, { recursive: true, force: true });
        },
    };
}

// ---- The rig of a test file ----------------------------------------------

/**
 * Registers the hooks of a test file: before its tests the page is served
 * (unless `serve` is false) and the browser launched; after them what the
 * tests pushed on `cleanups` is undone, latest first, and both are stopped.
 * Returns { server, browser, cleanups, folder() }; server and browser are
 * there once the tests run, folder() makes a temporary folder that goes
 * with the cleanups.
 */
export function testRig({ serve: serves = true } = {}) {
    let server = null;
    let chrome = null;
    const cleanups = [];
    before(async () => {
        if (serves) server = await serve();
        chrome = await launch();
    });
    after(async () => {
        for (const cleanup of cleanups.reverse()) await cleanup();
        await chrome?.close();
        await server?.close();
    });
    return {
        get server() {
            return server;
        },
        get browser() {
            return chrome.browser;
        },
        cleanups,
        folder: async () => {
            const dir = await temporaryDir();
            cleanups.push(() => fsp.rm(dir, { recursive: true, force: true }));
            return dir;
        },
    };
}

// ---- The virtual device ----------------------------------------------------

/**
 * Starts `velmo peer` on a pseudo-terminal. `store` is its record folder,
 * `role` "send" or "receive" (default: it decides per session), `faults` more
 * of its options ("--refuse", "--memory-full", "--silent-after", "20", ...),
 * `pace` paces its side at the line's speed. Resolves to { path, store,
 * stop() }; the device path is the first line the peer prints.
 */
export async function startPeer({ store, role, faults = [], pace = false, sessions } = {}) {
    const args = ["peer", "--quiet"];
    if (store) args.push("--dir", store);
    if (role) args.push(`--${role}`);
    if (pace) args.push("--pace");
    if (sessions) args.push("--sessions", String(sessions));
    args.push(...faults);
    const child = spawn(velmoTool, args, { stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const exited = new Promise((resolve) =>
        child.on("exit", (code, signal) => resolve({ code, signal })),
    );
    const devicePath = await new Promise((resolve, reject) => {
        let out = "";
        const timer = setTimeout(
            () => reject(new Error(`velmo peer printed no device path: ${stderr}`)),
            10_000,
        );
        child.stdout.on("data", (chunk) => {
            out += chunk;
            const newline = out.indexOf("\n");
            if (newline >= 0) {
                clearTimeout(timer);
                resolve(out.slice(0, newline));
            }
        });
        exited.then(({ code }) => reject(new Error(`velmo peer exited (${code}): ${stderr}`)));
    });
    return {
        path: devicePath,
        store,
        exited,
        stop: async () => {
            if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
            await exited;
        },
        // Waits until a device started with `sessions` has ended them (and kept
        // what it took), stopping it after 10 s at most.
        finished: async () => {
            const timer = setTimeout(() => child.kill("SIGTERM"), 10_000);
            await exited;
            clearTimeout(timer);
        },
    };
}

/** Runs the velmo tool; resolves to { code, stdout, stderr, seconds }. */
export async function velmo(args) {
    const started = performance.now();
    const child = spawn(velmoTool, args, { stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill("SIGTERM"), LONGEST_WAIT_MS);
    const code = await new Promise((resolve) => child.on("exit", (c) => resolve(c)));
    clearTimeout(timer);
    return { code, stdout, stderr, seconds: (performance.now() - started) / 1000 };
}

// ---- The serial port of the page -------------------------------------------

// Runs in the page before its own scripts: navigator.serial hands out
// `count` ports with the interface of the browser's SerialPort, whose
// streams go through the functions this process exposes to the page. A port
// is granted once requestPort() chose it (the first not granted yet, as a
// user picks a new one), and getPorts() offers those granted and plugged in,
// after a reload too; unplugging one fails its streams and fires
// "disconnect", plugging it in again fires "connect".
function installTestSerial(count) {
    const serial = new EventTarget();
    const hooks = [];
    globalThis.__velmoSerialPorts = hooks;
    class TestSerialPort extends EventTarget {
        #readable = null;
        #writable = null;

        constructor(index) {
            super();
            this.index = index;
        }

        get readable() {
            return this.#readable;
        }
        get writable() {
            return this.#writable;
        }
        getInfo() {
            return {};
        }

        async open(options) {
            if (this.#readable)
                throw new DOMException("The port is already open.", "InvalidStateError");
            await globalThis.__velmoSerialOpen(this.index, options);
            let early = [];
            let controller = null;
            const hook = (hooks[this.index] = {});
            hook.data = (bytes) => {
                if (controller) controller.enqueue(new Uint8Array(bytes));
                else early.push(bytes);
            };
            hook.lost = () =>
                controller?.error(new DOMException("The device has been lost.", "NetworkError"));
            // A framing error (or parity, break, overrun): the stream fails with
            // it and the port offers a new one, as the browser's port does.
            hook.lineError = (name) => {
                controller?.error(new DOMException("A line error.", name));
                this.#readable = stream();
            };
            const stream = () =>
                new ReadableStream({
                    start(c) {
                        controller = c;
                        for (const bytes of early) c.enqueue(new Uint8Array(bytes));
                        early = [];
                    },
                });
            this.#readable = stream();
            // A write is done once its bytes are on their way to the device, as a
            // real port's is once the system has them; the bridge keeps them in
            // order, and a port that failed fails the next write.
            let failure = null;
            this.#writable = new WritableStream({
                write: (chunk) => {
                    if (failure) throw failure;
                    globalThis
                        .__velmoSerialWrite(this.index, Array.from(chunk))
                        .catch((e) => (failure = e));
                },
            });
        }

        async close() {
            if (!this.#readable)
                throw new DOMException("The port is already closed.", "InvalidStateError");
            if (this.#readable.locked || this.#writable.locked) {
                throw new DOMException("The port's streams are still locked.", "InvalidStateError");
            }
            this.#readable = null;
            this.#writable = null;
            await globalThis.__velmoSerialClose(this.index);
        }
    }
    const ports = Array.from({ length: count }, (_, i) => new TestSerialPort(i));
    // A "connect" or "disconnect" of a port, heard on navigator.serial with
    // the port as its target, as the browser's bubble up from the port.
    globalThis.__velmoSerialPlug = (index, present) => {
        if (!present) hooks[index]?.lost();
        const event = new Event(present ? "connect" : "disconnect");
        Object.defineProperty(event, "target", { value: ports[index] });
        serial.dispatchEvent(event);
    };
    serial.requestPort = async () => {
        const { granted } = await globalThis.__velmoSerialState();
        const index = ports.findIndex((_, i) => !granted.includes(i));
        const chosen = index < 0 ? count - 1 : index;
        await globalThis.__velmoSerialGrant(chosen);
        return ports[chosen];
    };
    serial.getPorts = async () => {
        const { granted, present } = await globalThis.__velmoSerialState();
        return granted.filter((i) => present[i]).map((i) => ports[i]);
    };
    Object.defineProperty(Navigator.prototype, "serial", { configurable: true, get: () => serial });
}

// The stty settings of Web Serial's open() options.
function sttySettings(options) {
    const settings = [String(options.baudRate), `cs${options.dataBits ?? 8}`];
    settings.push((options.stopBits ?? 1) === 2 ? "cstopb" : "-cstopb");
    const parity = options.parity ?? "none";
    settings.push(
        ...(parity === "none" ? ["-parenb"] : ["parenb", parity === "odd" ? "parodd" : "-parodd"]),
    );
    settings.push((options.flowControl ?? "none") === "hardware" ? "crtscts" : "-crtscts");
    return settings;
}

// Sets the device's line as the page asked. stty reads the settings back and
// fails when they differ; the virtual device clears the second stop bit when
// it takes an open as a host's, which may come between stty's write and its
// read: the settings went on the line all the same, as they do for a browser.
async function setLine(device, options) {
    try {
        await run("stty", ["-F", device, ...sttySettings(options)]);
    } catch (error) {
        if (!/unable to perform all requested operations/.test(error.stderr ?? "")) throw error;
    }
}

// One side of the bridge: the pseudo-terminal of the device, opened as the
// page opens its port, with the settings the page asked for.
export class Bridge {
    constructor(page, index = 0) {
        this.page = page;
        this.index = index;
        this.device = null;
        this.present = true;
        this.granted = false;
        this.opens = [];
    }

    async open(options) {
        if (!this.present) throw new DOMException("The device has been lost.", "NetworkError");
        if (!this.device) throw new Error("no device is attached to the test serial port");
        this.opens.push(options);
        await setLine(this.device, options);
        const { result } = await this.cdp.send("Runtime.evaluate", { expression: "globalThis" });
        this.pageGlobal = result.objectId;
        const flags = fs.constants.O_RDWR | fs.constants.O_NOCTTY;
        this.writer = await fsp.open(this.device, flags);
        const fd = fs.openSync(this.device, flags | fs.constants.O_NONBLOCK);
        this.reader = new tty.ReadStream(fd);
        this.reader.on("data", (chunk) => this.toPage(chunk));
        // The device's end of the pseudo-terminal closed: the cable is gone.
        this.reader.on("error", () => this.lost());
        this.reader.on("end", () => this.lost());
    }

    // Bytes from the device go to the page as they come, each chunk in one
    // command of the page's own session; the page runs them in order.
    toPage(chunk) {
        this.cdp
            .send("Runtime.callFunctionOn", {
                objectId: this.pageGlobal,
                functionDeclaration:
                    "function (i, bytes) { this.__velmoSerialPorts[i]?.data(bytes); }",
                arguments: [{ value: this.index }, { value: Array.from(chunk) }],
            })
            .catch(() => {});
    }

    lost() {
        this.evaluate(`globalThis.__velmoSerialPorts[${this.index}]?.lost()`);
    }

    /** A line error of the port ("FramingError", ...) between two chunks. */
    lineError(name) {
        this.evaluate(
            `globalThis.__velmoSerialPorts[${this.index}]?.lineError(${JSON.stringify(name)})`,
        );
    }

    /** The cable pulled out: the port's streams fail, the page hears "disconnect". */
    unplug() {
        this.present = false;
        this.evaluate(`globalThis.__velmoSerialPlug(${this.index}, false)`);
    }

    /** The cable plugged in again, with `device` behind it: the page hears "connect". */
    plug(device = this.device) {
        this.device = device;
        this.present = true;
        this.evaluate(`globalThis.__velmoSerialPlug(${this.index}, true)`);
    }

    evaluate(expression) {
        this.cdp.send("Runtime.evaluate", { expression }).catch(() => {});
    }

    // Writes in the order the page made them.
    write(bytes) {
        const writer = this.writer;
        this.writing = (this.writing ?? Promise.resolve()).then(() =>
            writer?.write(Uint8Array.from(bytes)),
        );
        return this.writing;
    }

    async close() {
        await this.writing;
        this.reader?.destroy();
        this.reader = null;
        await this.writer?.close();
        this.writer = null;
    }
}

/**
 * A new page with `ports` test serial ports, at `url`, with nothing kept in
 * the browser for its origin. Resolves to { page, bridge, bridges } (bridge
 * is the first port's); set a bridge's device to the device path before the
 * page opens its port.
 */
export async function openPage(browser, url, { width = 1100, height = 900, ports = 1 } = {}) {
    const page = await browser.newPage();
    await countCoverage(page);
    await page.setViewport({ width, height });
    const bridges = Array.from({ length: ports }, (_, i) => new Bridge(page, i));
    const cdp = await page.createCDPSession();
    for (const bridge of bridges) bridge.cdp = cdp;
    await cdp.send("Storage.clearDataForOrigin", {
        origin: new URL(url).origin,
        storageTypes: "indexeddb",
    });
    await page.exposeFunction("__velmoSerialOpen", (i, options) => bridges[i].open(options));
    await page.exposeFunction("__velmoSerialWrite", (i, bytes) => bridges[i].write(bytes));
    await page.exposeFunction("__velmoSerialClose", (i) => bridges[i].close());
    await page.exposeFunction("__velmoSerialGrant", (i) => (bridges[i].granted = true));
    await page.exposeFunction("__velmoSerialState", () => ({
        granted: bridges.flatMap((b, i) => (b.granted ? [i] : [])),
        present: bridges.map((b) => b.present),
    }));
    await page.evaluateOnNewDocument(installTestSerial, ports);
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(message.text());
    });
    await page.goto(url, { waitUntil: "load" });
    return { page, bridge: bridges[0], bridges, problems };
}

// ---- Coverage ------------------------------------------------------------

// With VELMO_WEB_COVERAGE=DIR, each page counts what it runs: V8's precise
// coverage of its scripts goes to DIR/v8 (in the form node writes for
// NODE_V8_COVERAGE, the page's files named by their source in web/), and
// the counters of each instance of the module built for coverage to
// DIR/wasm as raw profiles; tests/web/coverage/report.mjs reports both.
const coverageDir = process.env.VELMO_WEB_COVERAGE
    ? path.resolve(root, process.env.VELMO_WEB_COVERAGE)
    : null;
let coverageFiles = 0;

async function writeCoverageFile(kind, name, body) {
    const dir = path.join(coverageDir, kind);
    await fsp.mkdir(dir, { recursive: true });
    coverageFiles += 1;
    const [stem, extension] = name.split(".");
    await fsp.writeFile(
        path.join(dir, `${stem}-${process.pid}-${coverageFiles}.${extension}`),
        body,
    );
}

// Runs in the page before its own scripts: a reader of each module
// instance's profile (base64), which hands the profiles over once, and a
// page going away hands them to the rig.
function installProfileReader() {
    const encode = (bytes) => {
        let text = "";
        for (let at = 0; at < bytes.length; at += 0x8000)
            text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
        return btoa(text);
    };
    globalThis.__velmoReadWasmProfiles = () => {
        const profiles = (globalThis.__velmoWasmProfiles ?? []).map((read) => encode(read()));
        globalThis.__velmoWasmProfiles = [];
        return profiles;
    };
    addEventListener("pagehide", () =>
        globalThis.__velmoCoverageProfiles(globalThis.__velmoReadWasmProfiles()),
    );
}

async function saveWasmProfiles(profiles) {
    for (const profile of profiles)
        await writeCoverageFile("wasm", "page.profraw", Buffer.from(profile, "base64")).catch(
            () => {},
        );
}

/**
 * Starts counting the coverage of `page` when VELMO_WEB_COVERAGE is set:
 * its scripts from now on, across reloads, and its module's counters, which
 * a page hands over as it goes away (a reload, another address) and the rig
 * reads before it closes the page.
 */
export async function countCoverage(page) {
    if (!coverageDir) return;
    await page.coverage.startJSCoverage({
        includeRawScriptCoverage: true,
        resetOnNavigation: false,
    });
    await page.exposeFunction("__velmoCoverageProfiles", saveWasmProfiles);
    await page.evaluateOnNewDocument(installProfileReader);
    const close = page.close.bind(page);
    page.close = async (options) => {
        await saveCoverage(page);
        return close(options);
    };
}

const webSources = new Set(fs.readdirSync(path.join(root, "web")).filter((f) => f.endsWith(".js")));

// The page's coverage so far, written out; a page not counted, or closed, has none.
async function saveCoverage(page) {
    if (!coverageDir || page.isClosed() || !page.coverage) return;
    const profiles = await page
        .evaluate(() => globalThis.__velmoReadWasmProfiles?.() ?? [])
        .catch(() => []);
    await saveWasmProfiles(profiles);
    const entries = await page.coverage.stopJSCoverage().catch(() => []);
    const result = [];
    for (const { url, rawScriptCoverage } of entries) {
        const name = URL.canParse(url) ? path.basename(new URL(url).pathname) : "";
        if (!rawScriptCoverage || !webSources.has(name)) continue;
        const source = pathToFileURL(path.join(root, "web", name)).href;
        result.push({ ...rawScriptCoverage, url: source });
    }
    if (result.length)
        await writeCoverageFile("v8", "coverage-page.json", JSON.stringify({ result }));
}

// ---- Accessibility ---------------------------------------------------------

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core"), "utf8");

/**
 * What axe-core finds on the page as it is now, against WCAG 2.2 A and AA
 * and axe's best practices: [{ id, help, nodes: [selector, ...] }], empty
 * when nothing.
 */
export async function axeViolations(page) {
    if (!(await page.evaluate(() => "axe" in globalThis)))
        await page.addScriptTag({ content: axeSource });
    return page.evaluate(async () => {
        const { violations } = await globalThis.axe.run(document, {
            runOnly: {
                type: "tag",
                values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"],
            },
            resultTypes: ["violations"],
        });
        return violations.map((v) => ({
            id: v.id,
            help: v.help,
            nodes: v.nodes.map((n) => n.target.join(" ")),
        }));
    });
}
