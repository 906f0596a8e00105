// SPDX-License-Identifier: MIT
// The shipped size of the page: every file web/build.sh writes, each
// gzipped at level 9 as a server would send it, summed. The browser tests run
// this and fail above the budget; the benchmark prints the same figures.
//
//   node tests/web/size.mjs [WEB_DIR]     (default: $VELMO_BUILD/web)
import fsp from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

/** The most the page may weigh, gzipped, in bytes (80 KB). */
export const BUDGET = 80_000;

/** [{ name, bytes, gzipped }] of every file in `dir`, and their total gzipped size. */
export async function shippedSize(dir) {
    const files = [];
    for (const name of (await fsp.readdir(dir)).sort()) {
        const file = path.join(dir, name);
        if (!(await fsp.stat(file)).isFile()) continue;
        const bytes = await fsp.readFile(file);
        files.push({
            name,
            bytes: bytes.length,
            gzipped: zlib.gzipSync(bytes, { level: 9 }).length,
        });
    }
    return { files, total: files.reduce((sum, f) => sum + f.gzipped, 0) };
}

export function kilobytes(n) {
    return `${(n / 1000).toFixed(1)} KB`;
}

/** Prints the figures; resolves to whether the page is within the budget. */
export async function report(dir) {
    const { files, total } = await shippedSize(dir);
    console.log("shipped size (gzip -9, each file):");
    for (const f of files)
        console.log(`  ${f.name.padEnd(22)} ${String(f.bytes).padStart(7)} B, gzip ${f.gzipped} B`);
    const within = total <= BUDGET;
    console.log(
        `  the whole page: ${kilobytes(total)} gzipped (${total} B); budget ${kilobytes(BUDGET)}` +
            (within ? "" : `: ${total - BUDGET} B over`),
    );
    return within;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
    const dir =
        process.argv[2] ?? path.join(path.resolve(root, process.env.VELMO_BUILD ?? "build"), "web");
    process.exitCode = (await report(dir)) ? 0 : 1;
}
