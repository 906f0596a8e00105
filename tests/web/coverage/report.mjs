// SPDX-License-Identifier: MIT
// The coverage of the page's binding layer from one run of the browser tests
// with VELMO_WEB_COVERAGE=DIR (tests/web/run.sh): line and branch figures
// for each of the page's scripts (V8's precise coverage of the pages and of
// node, merged and reported by c8) and for the module's own C++ (clang's
// counters, merged by llvm-profdata and reported by llvm-cov against the
// coverage mapping of the module's objects). It prints one table, writes the
// lines each missed into DIR, and fails when a file falls below its floor.
//
//   node tests/web/coverage/report.mjs DIR WEB_DIR
import { execFile } from "node:child_process";
import fs from "node:fs";
import fsp from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../../..");
const c8 = path.resolve(here, "../node_modules/c8/bin/c8.js");

// File -> [least line %, least branch %], or null for a row printed for
// information. The binding layer is held; the page's user interface and
// its zip writer are reported.
export const FLOORS = {
    "web/velmo.js": [95, 85],
    "web/usb.js": [95, 85],
    "web/page.js": null,
    "web/zip.js": null,
    "web/wasm/module.cpp": [95, 85],
    "web/wasm/line.cpp": [95, 85],
};

const LLVM = { profdata: "llvm-profdata-14", cov: "llvm-cov-14" };

// A line that holds no code: blank, or only a comment. c8 counts every line
// of a script, as run when it lies in a function that ran; these are left
// out, as llvm-cov and gcovr leave them out of the C++.
function holdsNoCode(line) {
    const text = line.trim();
    return text === "" || /^(\/\/|\/\*|\*)/.test(text);
}

/** { file: { lines: [done, total], branches: [done, total] } } of the scripts. */
async function scriptFigures(dir) {
    const out = path.join(dir, "js");
    const args = [c8, "report", "--temp-directory", path.join(dir, "v8"), "--reports-dir", out];
    for (const file of Object.keys(FLOORS).filter((f) => f.endsWith(".js")))
        args.push("--include", file);
    args.push("--reporter", "json");
    await run(process.execPath, args, { cwd: root, maxBuffer: 1 << 26 });
    const final = JSON.parse(await fsp.readFile(path.join(out, "coverage-final.json")));
    const figures = {};
    const missed = [];
    for (const [file, { statementMap, s, b, branchMap }] of Object.entries(final)) {
        const source = (await fsp.readFile(file, "utf8")).split("\n");
        const lines = Object.keys(statementMap).filter(
            (id) => !holdsNoCode(source[statementMap[id].start.line - 1] ?? ""),
        );
        const branches = Object.values(b).flat();
        const name = path.relative(root, file);
        const lineOf = (id) => statementMap[id].start.line;
        const branchLines = Object.entries(b).flatMap(([id, counts]) =>
            counts.flatMap((count, k) =>
                count > 0 ? [] : [branchMap[id].locations[k].start.line],
            ),
        );
        missed.push(
            `${name}: lines ${lines
                .filter((id) => s[id] === 0)
                .map(lineOf)
                .join(" ")}`,
            `${name}: branches not taken at lines ${[...new Set(branchLines)].join(" ")}`,
        );
        figures[name] = {
            lines: [lines.filter((id) => s[id] > 0).length, lines.length],
            branches: [branches.filter((count) => count > 0).length, branches.length],
        };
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
