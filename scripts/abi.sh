#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's binary interface against the baseline committed in abi/:
# the functions and types that abidw sees in a plain -g -O2 build, and the
# values of the constants of velmo.h.
#
#   bash scripts/abi.sh check  [BUILD_DIR]   fails on any difference
#   bash scripts/abi.sh update [BUILD_DIR]   rewrites the baseline, on purpose only
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-check}
build=${2:-build-abi}
baseline=abi/libvelmo.abi
constants=abi/constants.txt
case "$mode" in
  check | update) ;;
  *)
    echo "usage: scripts/abi.sh check|update [BUILD_DIR]" >&2
    exit 2
    ;;
esac

# The same compiler and flags on every machine, and the source and build
# paths mapped to fixed names in the debug information, so that the baseline
# is reproducible wherever the tree lies.
mkdir -p "$build"
flags="-g -O2 -ffile-prefix-map=$(pwd -P)=/src -ffile-prefix-map=$(cd "$build" && pwd -P)=/build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target velmo -j "$(nproc)" >/dev/null
library="$build/libvelmo.so"

abi_dump() {
  abidw --no-corpus-path --no-show-locs --drop-private-types --type-id-style hash \
    --headers-dir include "$library"
}

# Every VELMO_ST_, VELMO_FMT_ and VELMO_DT_ constant with its value, as the
# compiler sees it.
constant_values() {
  local program="$build/abi_constants"
  {
    echo '#include <stdio.h>'
    echo '#include "velmo.h"'
    echo 'int main(void) {'
    grep -oE '\bVELMO_(ST|FMT|DT)_[A-Z0-9_]+ *=' include/velmo.h | tr -d ' =' |
      while read -r name; do echo "    printf(\"%s %d\\n\", \"$name\", (int)$name);"; done
    echo '    return 0;'
    echo '}'
  } >"$program.c"
  gcc -std=c99 -Wall -Werror -Iinclude "$program.c" -o "$program"
  "$program"
}

if [ "$mode" = update ]; then
  abi_dump >"$baseline"
  constant_values >"$constants"
  echo "ABI baseline rewritten: $baseline, $constants"
  exit 0
fi

status=0
# Dump against dump: both sides filtered alike, so that no change of a public
# type is taken for a private one.
current="$build/libvelmo.abi"
abi_dump >"$current"
if ! abidiff "$baseline" "$current"; then
  echo "abi: the binary interface differs from $baseline" >&2
  status=1
fi
if ! diff -u "$constants" <(constant_values); then
  echo "abi: the constants differ from $constants" >&2
  status=1
fi
if [ $status -ne 0 ]; then
  echo "abi: if the change is meant, update the baseline: bash scripts/abi.sh update" >&2
  exit 1
fi
echo "abi: the binary interface and the constants match the baseline"
