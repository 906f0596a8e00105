// SPDX-License-Identifier: MIT
// The coverage of the page's binding layer from one run of the browser tests
// with VELMO_WEB_COVERAGE=DIR (tests/web/run.sh): line and branch figures
// for each of the page's scripts (V8's precise coverage of the pages and of
// node, read below) and for the module's own C++ (clang's
// counters, merged by llvm-profdata and reported by llvm-cov against the
// coverage mapping of the module's objects). It prints one table, writes the
// lines each missed into DIR, and fails when a file falls below its floor.
//
//   node tests/web/coverage/report.mjs DIR WEB_DIR
import { execFile } from "node:child_process";
import fs from "node:fs";
import fsp from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../../..");

// File -> [least line %, least branch %], or null for a row printed for
// information. The binding layer is held; the page's user interface and its
// zip writer are reported, and so is the module's line, whose two branches
// not taken are a byte the page's line refuses after its port failed
// (docs/reliability.md).
export const FLOORS = {
    "web/velmo.js": [95, 85],
    "web/usb.js": [95, 85],
    "web/page.js": null,
    "web/zip.js": null,
    "web/wasm/module.cpp": [95, 85],
    "web/wasm/line.cpp": null,
};

const LLVM = { profdata: "llvm-profdata-14", cov: "llvm-cov-14" };

// ---- The scripts ----------------------------------------------------------

// V8 reports each script as functions, each a list of ranges of its source
// (character offsets) with the times they ran; a range nested in another is
// reported only where it ran a different number of times. So what ran at a
// place is the count of the innermost range around it, and a place no range
// of a run is around did not run in that run (a run can report a listener
// alone, without its script). Runs are put together place by place, a place
// ran when it ran in any of them: adding up the ranges of different runs
// would not do, since node reports a class that never ran as one range over
// all of it, where the browser reports ranges of its methods.
//
// A line ran when any of its characters ran, blanks aside (a line that opens
// a block ran as far as its condition; a lone "}" of a block that never ran
// did not). A branch is a range inside a function: a block V8 counts on its
// own (the body of an if or an else, a case, a catch, the right side of &&,
// || or ??), taken when it ran.

// A line that holds no code: blank, or only a comment.
function holdsNoCode(line) {
    const text = line.trim();
    return text === "" || /^(\/\/|\/\*|\*)/.test(text);
}

/** [{ line, start, end }]: each line of code, as offsets of the source. */
function codeLines(source) {
    const out = [];
    let start = 0;
    for (const [i, line] of source.split("\n").entries()) {
        if (!holdsNoCode(line)) out.push({ line: i + 1, start, end: start + line.length });
        start += line.length + 1;
    }
    return out;
}

/**
 * How often each character of a source of `length` ran in a run with these
 * ranges: the count of the innermost range around it, 0 outside them all.
 */
function paint(ranges, length) {
    const counts = new Float64Array(length);
    const outerFirst = [...ranges].sort(
        (a, b) => b.endOffset - b.startOffset - (a.endOffset - a.startOffset),
    );
    for (const r of outerFirst) counts.fill(r.count, r.startOffset, Math.min(r.endOffset, length));
    return counts;
}

/** How often the innermost of `ranges` around [start, end) ran; 0 when none is. */
function countAt(ranges, start, end = start + 1) {
    let best = null;
    for (const r of ranges) {
        if (r.startOffset > start || r.endOffset < end) continue;
        if (!best || r.endOffset - r.startOffset < best.endOffset - best.startOffset) best = r;
    }
    return best?.count ?? 0;
}

/**
 * Script file -> [{ ranges, inner }] of each run (a page, or a node
 * process, as DIR/v8 holds them): all its ranges of the script, and those
 * inside a function (a function's first range is its own).
 */
async function scriptRuns(dir, files) {
    const byUrl = new Map(files.map((f) => [pathToFileURL(path.join(root, f)).href, f]));
    const runs = new Map(files.map((f) => [f, []]));
    const v8Dir = path.join(dir, "v8");
    for (const name of await fsp.readdir(v8Dir)) {
        const { result } = JSON.parse(await fsp.readFile(path.join(v8Dir, name)));
        const ofRun = new Map();
        for (const { url, functions } of result) {
            const file = byUrl.get(url);
            if (!file) continue;
            if (!ofRun.has(file)) ofRun.set(file, { ranges: [], inner: [] });
            ofRun.get(file).ranges.push(...functions.flatMap((f) => f.ranges));
            ofRun.get(file).inner.push(...functions.flatMap((f) => f.ranges.slice(1)));
        }
        for (const [file, run] of ofRun) runs.get(file).push(run);
    }
    return runs;
}

// The branches of a script: every range inside a function that any run
// reported.
function branchPlaces(runs) {
    const places = new Map();
    for (const { inner } of runs) {
        for (const r of inner) places.set(`${r.startOffset}-${r.endOffset}`, r);
    }
    return [...places.values()];
}

/**
 * { file: { lines: [done, total], branches: [done, total] } } of the
 * scripts, from every run V8 reported in DIR/v8; the lines and branches each
 * missed go to DIR/js-lines.txt.
 */
async function scriptFigures(dir) {
    const files = Object.keys(FLOORS).filter((f) => f.endsWith(".js"));
    const runs = await scriptRuns(dir, files);
    const figures = {};
    const missed = [];
    for (const file of files) {
        if (runs.get(file).length === 0) continue;
        const source = await fsp.readFile(path.join(root, file), "utf8");
        const painted = runs.get(file).map(({ ranges }) => paint(ranges, source.length));
        const lineRan = ({ start, end }) =>
            painted.some((counts) => {
                for (let at = start; at < end; at++)
                    if (counts[at] > 0 && source[at] > " ") return true;
                return false;
            });
        const lines = codeLines(source);
        const linesMissed = lines.filter((line) => !lineRan(line)).map(({ line }) => line);
        const branches = branchPlaces(runs.get(file));
        const branchesMissed = branches.filter(
            (r) =>
                !runs
                    .get(file)
                    .some(({ ranges }) => countAt(ranges, r.startOffset, r.endOffset) > 0),
        );
        const lineOf = (offset) => source.slice(0, offset).split("\n").length;
        figures[file] = {
            lines: [lines.length - linesMissed.length, lines.length],
            branches: [branches.length - branchesMissed.length, branches.length],
        };
        missed.push(
            `${file}: lines not run: ${linesMissed.join(" ")}`,
            `${file}: branches not taken, at lines: ${branchesMissed.map((r) => lineOf(r.startOffset)).join(" ")}`,
        );
    }
    await fsp.writeFile(path.join(dir, "js-lines.txt"), missed.join("\n") + "\n");
    return figures;
}

/** The same for the module's C++, or {} when no page handed over a profile. */
async function moduleFigures(dir, webDir) {
    const wasmDir = path.join(dir, "wasm");
    const profiles = fs.existsSync(wasmDir)
        ? (await fsp.readdir(wasmDir)).map((f) => path.join(wasmDir, f))
        : [];
    if (profiles.length === 0) return {};
    const merged = path.join(dir, "module.profdata");
    const list = path.join(dir, "profiles.txt");
    await fsp.writeFile(list, profiles.join("\n") + "\n");
    await run(LLVM.profdata, ["merge", "-sparse", "-f", list, "-o", merged]);
    const objects = path.resolve(webDir) + ".objects";
    const mapped = path.join(dir, "mapping");
    const units = (await fsp.readdir(objects)).map((f) => path.join(objects, f));
    await run("python3", [path.join(here, "wasm_covmap.py"), mapped, ...units]);
    const elves = (await fsp.readdir(mapped)).map((f) => path.join(mapped, f));
    const objectArgs = elves.flatMap((f, i) => (i === 0 ? [f] : ["-object", f]));
    const sources = Object.keys(FLOORS)
        .filter((f) => f.endsWith(".cpp"))
        .map((f) => path.join(root, f));
    const common = ["-instr-profile", merged, ...objectArgs, ...sources];
    const options = { cwd: root, maxBuffer: 1 << 26 };
    const shown = await run(LLVM.cov, ["show", "-show-branches=count", ...common], options);
    await fsp.writeFile(path.join(dir, "module-lines.txt"), shown.stdout);
    const exported = await run(LLVM.cov, ["export", "-summary-only", ...common], options);
    const figures = {};
    for (const file of JSON.parse(exported.stdout).data[0].files) {
        const { lines, branches } = file.summary;
        figures[path.relative(root, file.filename)] = {
            lines: [lines.covered, lines.count],
            branches: [branches.covered, branches.count],
        };
    }
    return figures;
}

const percent = ([done, total]) => (total ? (100 * done) / total : 100);

function row(file, { lines, branches }) {
    const cell = (pair) =>
        `${percent(pair).toFixed(1).padStart(6)}% ${String(pair[0]).padStart(4)}/${String(pair[1]).padEnd(4)}`;
    return `${file.padEnd(24)} ${cell(lines)} ${cell(branches)}`;
}

async function main() {
    const [dir, webDir] = process.argv.slice(2);
    if (!dir || !webDir) {
        console.error("usage: node tests/web/coverage/report.mjs DIR WEB_DIR");
        process.exit(2);
    }
    const figures = { ...(await scriptFigures(dir)), ...(await moduleFigures(dir, webDir)) };
    console.log(`${"file".padEnd(24)} ${"lines".padEnd(17)} branches`);
    const failed = [];
    for (const [file, floor] of Object.entries(FLOORS)) {
        if (!figures[file]) {
            failed.push(`${file}: nothing counted (did the tests run with VELMO_WEB_COVERAGE?)`);
            continue;
        }
        console.log(row(file, figures[file]));
        const { lines, branches } = figures[file];
        if (floor && (percent(lines) < floor[0] || percent(branches) < floor[1]))
            failed.push(`${file} below ${floor[0]}% lines / ${floor[1]}% branches`);
    }
    console.log(
        `missed lines: ${path.join(dir, "js-lines.txt")}, ${path.join(dir, "module-lines.txt")}`,
    );
    if (failed.length) {
        for (const problem of failed) console.error(`coverage: ${problem}`);
        process.exit(1);
    }
}

await main();
