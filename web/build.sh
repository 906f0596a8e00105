#!/usr/bin/env bash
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

# The library as the native build compiles it, the tool's decoder and words
# (its failure classes for a silent or lost device among them), and the
# browser's own parts.
sources=(
  src/io.cpp src/comm.cpp src/header.cpp src/data.cpp
  tools/velmo/trace/decoder.cpp tools/velmo/messages.cpp tools/velmo/hardware/failure.cpp
  web/wasm/module.cpp web/wasm/line.cpp
)
exports=(
  _malloc _free
  _web_parse _web_make_text _web_make_value _web_is_single_value _web_is_request _web_is_end
  _web_is_known _web_length _web_name _web_shown_name _web_kind _web_file_name _web_file
  _web_file_size _web_text _web_value _web_check_matches
  _web_trace_restart _web_handshake_send _web_send _web_declined _web_send_end
  _web_handshake_receive _web_receive
  _web_transfer_failure _web_end_failure _web_handshake_failure _web_no_answer _web_device_gone
)
join() {
  local IFS=,
  echo "$*"
}

# -O2 and no assertions: the module that ships is the one the tests load.
emcc -std=c++20 -O2 -DVELMO_EXTERNAL_LINE \
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror \
  -fno-exceptions -fno-rtti \
  -Iinclude -Isrc -Irecords -Itools/velmo -Iweb/wasm \
  "${sources[@]}" \
  -sASYNCIFY -sASYNCIFY_STACK_SIZE=16384 -sASSERTIONS=0 \
  -sFILESYSTEM=0 -sENVIRONMENT=web -sDYNAMIC_EXECUTION=0 \
  -sMODULARIZE -sEXPORT_ES6 -sEXPORT_NAME=createVelmoModule \
  -sEXPORTED_FUNCTIONS="$(join "${exports[@]}")" -sEXPORTED_RUNTIME_METHODS=ccall \
  -o "$out/velmo-module.js"

cp web/index.html web/velmo.js web/page.js web/page.css "$out/"
echo "web/build.sh: built $out (serve it with: bash scripts/web.sh)"
