#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the browser page: the library's own sources compiled to WebAssembly
# with Emscripten, the module's boundary and browser line from web/wasm, and
# the page's files beside them, into one folder that any static web server can
# serve (scripts/web.sh serves it on localhost).
#
#   bash web/build.sh [OUT_DIR]      (default: build/web)
#
# Needs emcc (Debian: apt-get install -y emscripten node-acorn). Debian's
# emcc finds its JavaScript optimizer's acorn module through NODE_PATH, which
# a node that is not Debian's own does not search by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/web}
mkdir -p "$out"
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
command -v emcc >/dev/null || {
  echo "web/build.sh: emcc not found; install it: apt-get install -y emscripten node-acorn" >&2
  exit 1
}

# The library as the native build compiles it, the core the tool links (its
# parts that touch no files and no ports: outcomes, names, checked records,
# transfers) with the tool's words it tells failures in, the tool's decoder
# for the trace, and the browser's own parts.
sources=(
  src/io.cpp src/comm.cpp src/header.cpp src/data.cpp
  core/outcomes.cpp core/names.cpp core/checked.cpp core/transfers.cpp
  tools/velmo/messages.cpp tools/velmo/hardware/failure.cpp tools/velmo/trace/decoder.cpp
  web/wasm/module.cpp web/wasm/line.cpp
)
exports=(
  _malloc _free
  _web_max_value _web_max_text _web_max_name _web_max_timeout
  _web_message _web_warning _web_outcome _web_status
  _web_parse _web_check_sendable _web_kind_file_name _web_check_name _web_make_text
  _web_make_value
  _web_is_single_value _web_is_text _web_is_request _web_is_end _web_is_known _web_length
  _web_name _web_shown_name _web_kind _web_kind_label _web_file_name _web_file _web_file_size _web_value
  _web_begin _web_end _web_send_opening _web_send _web_send_end _web_receive_opening
  _web_receive _web_verdict_keep _web_verdict_check _web_verdict_warning _web_kept
  _web_interrupted _web_device_gone
)
join() {
  local IFS=,
  echo "$*"
}

# Asyncify instruments every function that can reach a call which waits for
# the page (a read of the line, a drain, the question whether to replace) and,
# by default, every function that calls through a pointer. The C library's
# formatting, allocation and the loader's function-pointer entry points call
# through pointers but never reach the page: they are left as they are (the
# module is 81 KB of wasm so, 132 KB otherwise). A function that does wait for
# the page must never be listed here (the transfer would resume in the wrong
# place). A name with a comma is given by a pattern: the list is split at commas.
no_wait=(
  snprintf printf_core out pop_arg __shgetc "operator new(unsigned long)" "std::terminate()"
  "std::__2::__libcpp_allocate*" "dynCall_*"
)
no_wait_list=$(printf '"%s",' "${no_wait[@]}")

# -Oz and no assertions: the module that ships is the one the tests load. -Oz
# makes it 11 KB smaller than -O2 and the page no slower (web/bench.sh: the
# line is the limit).
compile_flags=(-std=c++20 -Oz -DVELMO_EXTERNAL_LINE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror
  -fno-exceptions -fno-rtti
  -Iinclude -Isrc -Icore -Irecords -Itools/velmo -Iweb/wasm)
link_flags=(-sASYNCIFY -sASYNCIFY_STACK_SIZE=16384 -sASYNCIFY_REMOVE="[${no_wait_list%,}]"
  -sASSERTIONS=0
  -sFILESYSTEM=0 -sENVIRONMENT=web -sDYNAMIC_EXECUTION=0
  -sMODULARIZE -sEXPORT_ES6 -sEXPORT_NAME=createVelmoModule
  -sEXPORTED_RUNTIME_METHODS=ccall
  -o "$out/velmo-module.js")

if [ -z "${VELMO_WEB_COVERAGE:-}" ]; then
  emcc "${compile_flags[@]}" "${sources[@]}" "${link_flags[@]}" \
    -sEXPORTED_FUNCTIONS="$(join "${exports[@]}")"
else
  # The module that counts what it runs (VELMO_WEB_COVERAGE, as
  # tests/web/run.sh sets it): clang's source-based coverage, each unit
  # compiled on its own so that its coverage mapping can be read from its
  # object in $out.objects, with the runtime that hands the counts to the
  # test rig. The link is -O1: above it
  # Emscripten shortens the exports' names and, with the mapping's records
  # exported as well, gives the memory the name of a function.
  objects="$out.objects"
  rm -rf "$objects" && mkdir -p "$objects"
  # Six compilers at a time at most; any failure fails the build.
  pids=()
  for source in "${sources[@]}"; do
    emcc "${compile_flags[@]}" -fprofile-instr-generate -fcoverage-mapping \
      -c "$source" -o "$objects/${source//\//_}.o" &
    pids+=($!)
    if [ ${#pids[@]} -ge 6 ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  emcc "${compile_flags[@]}" -c tests/web/coverage/profile_runtime.cpp -o "$out.profile_runtime.o"
  emcc -O1 "$objects"/*.o "$out.profile_runtime.o" "${link_flags[@]}" \
    -sEXPORTED_FUNCTIONS="$(join "${exports[@]}" _web_profile _web_profile_bytes)"
fi

# The files the page is made of; the service worker caches them, with the module.
page_files=(index.html velmo.js usb.js zip.js page.js page.css manifest.webmanifest icon.svg)
for file in "${page_files[@]}"; do cp "web/$file" "$out/"; done
# The page's own script goes without its whole-line comments (its source
# keeps them), which are a fifth of its gzipped size; the licence line stays.
# (Kept when counting coverage, whose lines are those of the source.)
[ -n "${VELMO_WEB_COVERAGE:-}" ] || awk 'NR == 1 || !/^[ \t]*\/\//' web/page.js >"$out/page.js"

# The one version of the page: a digest of what ships. The service worker
# carries it, so that every build that changes a byte is a new worker with a
# cache of its own, offered to the open pages as an update.
version=$(
  for file in "${page_files[@]}" velmo-module.js velmo-module.wasm; do cat "$out/$file"; done |
    cat - web/sw.js | sha256sum | cut -c1-12
)
shipped=$(printf '"%s",' "${page_files[@]}" velmo-module.js velmo-module.wasm)
sed -e "s/@VERSION@/$version/" -e "s/@FILES@/[${shipped%,}]/" web/sw.js >"$out/sw.js"
echo "web/build.sh: built $out, version $version (serve it with: bash scripts/web.sh)"
