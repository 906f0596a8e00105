#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The browser tests: builds the page into BUILD_DIR/web and runs it in
# headless Chromium against the virtual device of BUILD_DIR (the native build
# must be there). As root it installs what is missing, as CI does: Debian's
# chromium, emscripten and node-acorn (scripts/prerequisites.sh), and the npm
# packages of the lock file.
#
#   bash tests/web/run.sh [BUILD_DIR]     (default: build)
#   VELMO_WEB_COVERAGE=DIR bash tests/web/run.sh [BUILD_DIR]   (and coverage)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}

# Debian's chromium, emscripten and node-acorn beside what every test needs
# (installed as root, else the command that installs them); npm when there is
# no node at all.
browser_packages=(chromium emscripten node-acorn)
command -v npm >/dev/null || browser_packages+=(nodejs npm)
# Coverage reads the module's counters with LLVM 14's tools (emscripten's clang).
[ -z "${VELMO_WEB_COVERAGE:-}" ] || browser_packages+=(llvm-14 clang-14)
bash scripts/prerequisites.sh "${browser_packages[@]}"

# The packages of the lock file, once for each change of it.
lock=tests/web/package-lock.json
installed=tests/web/node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ "$lock" -nt "$installed" ]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi

# VELMO_WEB_COVERAGE=DIR: the page is built to count what it runs, the tests
# leave in DIR what the pages and node ran, and the report of it follows
# (tests/web/coverage/report.mjs). That build is not the one that ships: its
# size is not checked.
coverage=${VELMO_WEB_COVERAGE:+$(realpath -m "$VELMO_WEB_COVERAGE")}
if [ -n "$coverage" ]; then
  rm -rf "$coverage" && mkdir -p "$coverage/v8"
  export VELMO_WEB_COVERAGE=$coverage
fi

bash web/build.sh "$build/web" >/dev/null
# The page's size, gzipped: the run fails above its budget.
[ -n "$coverage" ] || node tests/web/size.mjs "$build/web"
VELMO_BUILD="$build" NODE_V8_COVERAGE=${coverage:+$coverage/v8} \
  node --test --test-concurrency=1 tests/web/page.test.mjs tests/web/cases.test.mjs \
  tests/web/offline.test.mjs tests/web/ports.test.mjs tests/web/usb.test.mjs
[ -z "$coverage" ] || node tests/web/coverage/report.mjs "$coverage" "$build/web"
