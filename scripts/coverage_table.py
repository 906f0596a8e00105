#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints line and branch coverage per folder of the product from gcovr's
JSON reports, and fails when a folder falls below its floor.

Usage: coverage_table.py LIBRARY.json PRODUCT.json SET_ASIDE

LIBRARY.json counts the library's own objects; PRODUCT.json every unit.

SET_ASIDE is what scripts/coverage_gcov.py noted: branches of lines that a
compilation unit never ran. A line that no unit ran at all gets them back,
as branches not taken; elsewhere the units that ran the line tell.
"""
import json
import os
import sys

# The library, from its own objects, is held at everything.
LIBRARY_FLOOR = (100.0, 100.0)
# Folder (a path prefix) of the product -> (least line %, least branch %), or
# None for a row printed for information.
FLOORS = {
    "src/": None,  # the library's sources and the tables the tool and device share
    "include/velmo.hpp": (95.0, 85.0),
    "records/": (95.0, 85.0),
    "pty/": (95.0, 85.0),
    "core/": (95.0, 85.0),
    "peer/": (95.0, 85.0),
    "tools/": (95.0, 85.0),
    "tools/velmo/hardware/": None,
    "tools/velmo/network/": None,
    "tools/velmo/trace/": None,
}


def set_aside_branches(path, root):
    """(file, line) -> branches, the most any one unit set aside."""
    out = {}
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for row in f:
            source, line, branches = row.rstrip("\n").split("\t")
            key = (os.path.relpath(source, root), int(line))
            out[key] = max(out.get(key, 0), int(branches))
    return out


def file_figures(entry, aside):
    lines = [l for l in entry["lines"] if not l["gcovr/noncode"] and not l["gcovr/excluded"]]
    line_done = sum(1 for l in lines if l["count"] > 0)
    branch_total = branch_done = 0
    for l in lines:
        branch_total += len(l["branches"])
        branch_done += sum(1 for b in l["branches"] if b["count"] > 0)
        if l["count"] == 0:
            branch_total += aside.get((entry["file"], l["line_number"]), 0)
    return line_done, len(lines), branch_done, branch_total


def percent(done, total):
    return 100.0 * done / total if total else 100.0


def row(name, figures, floor, failed):
    ld, lt, bd, bt = (sum(v[i] for v in figures) for i in range(4))
    line_pct, branch_pct = percent(ld, lt), percent(bd, bt)
    print(f"{name:<24} {line_pct:6.1f}% {ld:4}/{lt:<4} {branch_pct:6.1f}% {bd:4}/{bt:<4}")
    if floor and (line_pct < floor[0] or branch_pct < floor[1]):
        failed.append(f"{name} below {floor[0]:.0f}% lines / {floor[1]:.0f}% branches")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)["files"]


def main():
    library, product = load(sys.argv[1]), load(sys.argv[2])
    aside = set_aside_branches(sys.argv[3], os.getcwd())
    figures = {e["file"]: file_figures(e, aside) for e in product}
    print(f"{'folder':<24} {'lines':>16} {'branches':>16}")
    failed = []
    row("library (own objects)", [file_figures(e, {}) for e in library], LIBRARY_FLOOR, failed)
    for folder, floor in FLOORS.items():
        row(folder, [v for k, v in figures.items() if k.startswith(folder)], floor, failed)
    for message in failed:
        print(f"coverage: {message}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
