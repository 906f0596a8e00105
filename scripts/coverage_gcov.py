#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""gcov for gcovr, with the branches of code that a compilation unit never ran
set aside.

A function of a header (velmo.hpp, kinds.hpp) is compiled into every unit
that uses it. Where a unit never runs it, gcov lists its branches as "never
executed" without saying which of them only an exception takes, so
--exclude-throw-branches cannot drop them; merged with the units that do run
the function, they would count as branches no test took. This wrapper runs
gcov with gcovr's arguments, then removes the branch lines of lines that the
unit never ran from the .gcov files it wrote, and notes each such line in the
file that COVERAGE_SET_ASIDE names ("source<TAB>line<TAB>branches").
scripts/coverage_table.py counts those branches again, as not taken, for a
line that no unit ran at all.
"""
import os
import subprocess
import sys


def set_aside(path, notes):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.readlines()
    source, line_ran, line_number, dropped = None, True, 0, {}
    kept = []
    for text in lines:
        head, _, rest = text.partition(":")
        if text.startswith("branch ") or text.startswith("call "):
            if text.startswith("branch ") and not line_ran:
                dropped[line_number] = dropped.get(line_number, 0) + 1
                continue
        elif rest:
            count = head.strip()
            number, _, code = rest.partition(":")
            if number.strip() == "0" and code.startswith("Source:"):
                source = code[len("Source:"):].strip()
            if number.strip().isdigit():
                line_number = int(number)
                line_ran = count not in ("#####", "=====")
        kept.append(text)
    if not dropped:
        return
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.writelines(kept)
    for number, branches in dropped.items():
        notes.write(f"{source}\t{number}\t{branches}\n")


def main():
    before = {name: os.stat(name).st_mtime_ns for name in os.listdir(".") if name.endswith(".gcov")}
    result = subprocess.run(["gcov"] + sys.argv[1:])
    if "--help" in sys.argv[1:] or "--help-hidden" in sys.argv[1:] or result.returncode != 0:
        return result.returncode
    written = [name for name in os.listdir(".") if name.endswith(".gcov")
               and before.get(name) != os.stat(name).st_mtime_ns]
    with open(os.environ["COVERAGE_SET_ASIDE"], "a", encoding="utf-8") as notes:
        for name in written:
            set_aside(name, notes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
