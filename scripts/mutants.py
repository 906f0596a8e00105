#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Plants the faults of a table in a copy of the tree one at a time, builds,
runs the tests that should notice, and tells for each fault whether a test
failed (caught) or all passed (survived).

Usage: scripts/mutants.py [--work DIR] [--table FILE] [--only TEXT]...
                          [--exclude REGEX] [--list]

The table (scripts/mutants.tsv) has one fault a row, tab-separated:
  build    plain, or sanitize for faults that only the sanitizers see (a leak),
           or web for the page's files: the plain build, the page built
           into it, and node's test runner on the browser tests
  file     the file to change, from the top of the tree
  tests    a ctest -R pattern of the tests to run ('.' for all of them); for
           web the browser test files, separated by spaces
  original text that occurs exactly once in the file
  replaced what it becomes
  comment  the fault in words; a comment that starts with "equivalent:"
           marks a change that no test can see, and says why
In the text columns \\n stands for a new line, \\t for a tab and \\\\ for a
backslash. Lines that start with '#' and empty lines are skipped.

The copy (DIR/tree) is made afresh from the files git knows (tracked, or new
and not ignored), so that the work tree itself is never changed; its builds
(DIR/plain, DIR/sanitize) are kept between runs. The tree as it is must pass
every chosen test first. Exits non-zero when a fault that is not marked
equivalent survives or does not build.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# MUTANTS_JOBS=N sets how many jobs a build and a test run take.
JOBS = os.environ.get("MUTANTS_JOBS", str(os.cpu_count() or 2))
# A fault that makes a test wait for ever ends it here.
TEST_TIMEOUT = "30"

BUILDS = {
    "plain": ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS=-O1", "-DCMAKE_C_FLAGS=-O1"],
    "sanitize": ["-DCMAKE_BUILD_TYPE=Debug", "-DVELMO_SANITIZE=ON"],
}
# The page's faults run on the plain build (the browser tests talk to its
# virtual device) with the page built into it.
BUILDS["web"] = BUILDS["plain"]


def build_dir(work, kind):
    return os.path.join(work, "plain" if kind == "web" else kind)
COMMON = ["-G", "Ninja", "-DVELMO_BUILD_EXAMPLES=OFF", "-DVELMO_BUILD_BENCH=OFF"]


class Mutant:
    def __init__(self, number, fields):
        self.number = number
        self.build, self.file, self.tests, original, replaced, self.comment = fields
        self.original = unescape(original)
        self.replaced = unescape(replaced)
        if self.build not in BUILDS:
            raise ValueError(f"row {number}: unknown build {self.build!r}")

    @property
    def equivalent(self):
        return self.comment.startswith("equivalent:")

    def label(self):
        return f"#{self.number:02} {self.file}: {self.comment}"


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "t": "\t", "\\": "\\"}.get(text[i + 1], "\\" + text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_table(path):
    mutants = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 6:
                raise ValueError(f"{path}: a row has {len(fields)} fields, not 6: {line!r}")
            mutants.append(Mutant(len(mutants) + 1, fields))
    return mutants


def tree_files():
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                         check=True, capture_output=True).stdout.decode()
    return [f for f in out.split("\0") if f and os.path.isfile(os.path.join(ROOT, f))]


def copy_tree(tree):
    """Brings the copy up to date, touching only files that changed, so that
    the builds stay incremental between runs."""
    wanted = set(tree_files())
    for name in wanted:
        source, target = os.path.join(ROOT, name), os.path.join(tree, name)
        if os.path.exists(target) and filecmp.cmp(source, target, shallow=False):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
        os.utime(target)
    for folder, _, names in os.walk(tree):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, tree) not in wanted:
                os.remove(path)


def run(command, log, leaks=True):
    # Test discovery runs the test programs while building: a planted leak is
    # for the tests to find, not for the build.
    env = dict(os.environ, ASAN_OPTIONS=f"detect_leaks={int(leaks)}:abort_on_error=1")
    with open(log, "w", encoding="utf-8") as out:
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, env=env).returncode


def configure(tree, build, kind):
    if os.path.exists(os.path.join(build, "CMakeCache.txt")):
        return
    log = build + ".configure.log"
    if run(["cmake", "-S", tree, "-B", build] + COMMON + BUILDS[kind], log) != 0:
        sys.exit(f"mutants: cannot configure the {kind} build; see {log}")


def build_tree(build, log, kind="plain"):
    if run(["cmake", "--build", build, "-j", JOBS], log, leaks=False) != 0:
        return False
    if kind != "web":
        return True
    tree = os.path.join(os.path.dirname(build), "tree")
    return run(["bash", os.path.join(tree, "web", "build.sh"), os.path.join(build, "web")],
               log + ".web", leaks=False) == 0


def web_tests_pass(build, tests, log):
    """Whether the browser tests pass, run twice before a failure counts."""
    tree = os.path.join(os.path.dirname(build), "tree")
    # The test packages are not in git: the copy uses the work tree's.
    modules = os.path.join(tree, "tests", "web", "node_modules")
    if not os.path.lexists(modules):
        os.symlink(os.path.join(ROOT, "tests", "web", "node_modules"), modules)
    command = ["node", "--test", "--test-concurrency=1"] + \
        [os.path.join(tree, t) for t in tests.split()]
    env = dict(os.environ, VELMO_BUILD=build)
    for attempt in ("", ".again"):
        with open(log + attempt, "w", encoding="utf-8") as out:
            if subprocess.run(command, cwd=tree, stdout=out, stderr=subprocess.STDOUT,
                              env=env).returncode == 0:
                return True
    return False


def tests_pass(build, pattern, exclude, log):
    """Whether the tests pass. A test that fails is run once more: only a
    failure that repeats counts, so that a test that fails now and then
    under load is not taken for one that noticed the fault."""
    command = ["ctest", "--test-dir", build, "-j", JOBS, "--timeout", TEST_TIMEOUT,
               "--stop-on-failure", "-R", pattern]
    if exclude:
        command += ["-E", exclude]
    if run(command, log) == 0:
        return True
    again = ["ctest", "--test-dir", build, "-j", JOBS, "--timeout", TEST_TIMEOUT,
             "--rerun-failed"]
    return run(again, log + ".again") == 0


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    # A new time stamp even within the same clock tick, so that the build
    # always sees the change.
    stamp = time.time_ns()
    os.utime(path, ns=(stamp, stamp))


def try_mutant(mutant, tree, work, exclude):
    path = os.path.join(tree, mutant.file)
    with open(path, encoding="utf-8") as f:
        source = f.read()
    count = source.count(mutant.original)
    if count != 1:
        return f"unplantable: the original text occurs {count} times"
    build = build_dir(work, mutant.build)
    log = os.path.join(work, f"mutant-{mutant.number:02}")
    write(path, source.replace(mutant.original, mutant.replaced))
    try:
        if not build_tree(build, log + ".build.log", mutant.build):
            # Listing the tests runs each test program; one that fails
            # before any test runs has noticed the fault.
            with open(log + ".build.log", encoding="utf-8", errors="replace") as f:
                return "caught" if "Error running test executable" in f.read() \
                    else "does not build"
        if mutant.build == "web":
            passed = web_tests_pass(build, mutant.tests, log + ".test.log")
        else:
            passed = tests_pass(build, mutant.tests, exclude, log + ".test.log")
        return "survived" if passed else "caught"
    finally:
        write(path, source)
        if mutant.build == "web":
            # The page as it is again, for the next fault's tests.
            build_tree(build, log + ".rebuild.log", "web")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default=os.path.join(ROOT, "build-mutants"))
    parser.add_argument("--table", default=os.path.join(ROOT, "scripts", "mutants.tsv"))
    parser.add_argument("--only", action="append", default=[],
                        help="run only rows whose file or comment holds this text")
    parser.add_argument("--exclude", default="",
                        help="a ctest -E pattern of tests known to fail without any fault")
    parser.add_argument("--list", action="store_true", help="list the table and stop")
    args = parser.parse_args()

    mutants = read_table(args.table)
    if args.only:
        mutants = [m for m in mutants if any(t in m.file or t in m.comment for t in args.only)]
    if args.list:
        for m in mutants:
            print(m.label())
        return 0

    work = os.path.abspath(args.work)
    tree = os.path.join(work, "tree")
    os.makedirs(tree, exist_ok=True)
    copy_tree(tree)
    for kind in sorted({m.build for m in mutants}):
        build = build_dir(work, kind)
        configure(tree, build, kind)
        if not build_tree(build, build + ".build.log", kind):
            sys.exit(f"mutants: the {kind} build fails without any fault; see {build}.build.log")
        log = build + f".{kind}.test.log"
        if kind == "web":
            files = " ".join(sorted({t for m in mutants if m.build == kind for t in m.tests.split()}))
            passes = web_tests_pass(build, files, log)
        else:
            patterns = "|".join(sorted({f"({m.tests})" for m in mutants if m.build == kind}))
            passes = tests_pass(build, patterns, args.exclude, log)
        if not passes:
            sys.exit(f"mutants: tests fail without any fault in the {kind} build; see {log}")

    outcomes = {}
    for m in mutants:
        started = time.monotonic()
        outcome = try_mutant(m, tree, work, args.exclude)
        if outcome == "survived" and m.equivalent:
            outcome = "equivalent"
        outcomes.setdefault(outcome, []).append(m)
        print(f"{outcome:<11} {time.monotonic() - started:5.0f}s  {m.label()}", flush=True)

    caught = len(outcomes.get("caught", []))
    equivalent = len(outcomes.get("equivalent", []))
    counted = len(mutants) - equivalent
    print(f"\ncaught {caught} of {counted} faults"
          f" ({equivalent} more marked equivalent and not counted)")
    failed = [o for o in outcomes if o not in ("caught", "equivalent")]
    for outcome in failed:
        print(f"{outcome}:")
        for m in outcomes[outcome]:
            print(f"  {m.label()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
