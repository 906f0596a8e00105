#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packaging checks: the ABI of libvelmo and of libvelmo-core against their
# baselines, an install to a temporary prefix with its files, SONAMEs and
# exported functions, consumers built against the installed tree with
# pkg-config and with find_package (one of them a test with the installed
# virtual device, one a user of libvelmo-core), the API reference, and the
# examples against the virtual device.
#
#   bash .ci/package.sh [BUILD_DIR]                    all of it
#   bash .ci/package.sh --update-core-abi [BUILD_DIR]  rewrites abi/libvelmo-core.abi, on purpose only
#
# Everything is built in BUILD_DIR (default build-ci-package): the ABI builds
# in BUILD_DIR/abi, the API reference in BUILD_DIR/docs.
set -euo pipefail
cd "$(dirname "$0")/.."

update_core_abi=0
if [ "${1:-}" = --update-core-abi ]; then
  update_core_abi=1
  shift
fi
build=${1:-build-ci-package}
abi_build=$build/abi
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

step() { printf -- '-- %s\n' "$*"; }
# The file a program loads as the library $2 (libvelmo.so.0 unless given),
# with its links resolved. (awk reads ldd's whole output: a grep -q that stops
# early would kill ldd with SIGPIPE, which pipefail reports as a failure.)
loaded_library() {
  realpath "$(ldd "$1" | awk -v soname="${2:-libvelmo.so.0}" '$1 == soname { print $3 }')"
}
fail() {
  echo "package: $*" >&2
  exit 1
}

step "binary interface against abi/"
# libvelmo's by scripts/abi.sh, which also configures the ABI build.
bash scripts/abi.sh check "$abi_build"
# libvelmo-core's from the same build, dumped the same way but for the
# exported functions and the types they reach only: the core is C++ inside,
# and its own types and those of the standard library it uses are no part of
# its interface, which is velmo-core.h with velmo.h. A change of the core's
# interface that is meant (a function added) is taken into the baseline with
#   bash .ci/package.sh --update-core-abi
core_baseline=abi/libvelmo-core.abi
cmake --build "$abi_build" --target velmo_core -j "$(nproc)" >/dev/null
core_abi_dump() {
  abidw --no-corpus-path --no-show-locs --drop-private-types --type-id-style hash \
    --exported-interfaces-only --headers-dir include \
    "$abi_build/core/libvelmo-core.so"
}
if [ "$update_core_abi" = 1 ]; then
  core_abi_dump >"$core_baseline"
  echo "package: ABI baseline rewritten: $core_baseline"
  exit 0
fi
core_abi_dump >"$abi_build/libvelmo-core.abi"
abidiff "$core_baseline" "$abi_build/libvelmo-core.abi" ||
  fail "the binary interface of libvelmo-core differs from $core_baseline; if the change is" \
    "meant, update the baseline: bash .ci/package.sh --update-core-abi"
echo "abi: libvelmo-core's binary interface matches the baseline"

step "install to a temporary prefix"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
# Where the build put each kind of file, from its cache (data and man pages
# go below the data root unless a directory of their own is given).
cached() { cmake -LA -N "$build" | sed -n "s/^$1:[A-Z]*=//p"; }
libdir=$(cached CMAKE_INSTALL_LIBDIR)
bindir=$(cached CMAKE_INSTALL_BINDIR)
datadir=$(cached CMAKE_INSTALL_DATADIR)
datadir=${datadir:-$(cached CMAKE_INSTALL_DATAROOTDIR)}
mandir=$(cached CMAKE_INSTALL_MANDIR)
mandir=${mandir:-$(cached CMAKE_INSTALL_DATAROOTDIR)/man}
for file in "$libdir/libvelmo.so.0.1" include/velmo.h include/velmo.hpp \
  "$libdir/libvelmo-core.so.0.1" include/velmo-core.h "$libdir/pkgconfig/velmo-core.pc" \
  "$libdir/pkgconfig/velmo.pc" "$libdir/cmake/velmo/velmoConfig.cmake" \
  "$libdir/cmake/velmo/velmoConfigVersion.cmake" "$libdir/cmake/velmo/velmoTargets.cmake" \
  "$libdir/libvelmo_peer.a" include/velmo/virtual_device.hpp "$libdir/pkgconfig/velmo-peer.pc" \
  "$bindir/velmo" "$mandir/man1/velmo.1" "$datadir/bash-completion/completions/velmo" \
  "$datadir/zsh/vendor-completions/_velmo" "$datadir/fish/vendor_completions.d/velmo.fish"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$prefix/$libdir/libvelmo.so.0")" = libvelmo.so.0.1 ] || fail "libvelmo.so.0 is no link to libvelmo.so.0.1"
[ "$(readlink "$prefix/$libdir/libvelmo.so")" = libvelmo.so.0 ] || fail "libvelmo.so is no link to libvelmo.so.0"
[ "$(readlink "$prefix/$libdir/libvelmo-core.so.0")" = libvelmo-core.so.0.1 ] ||
  fail "libvelmo-core.so.0 is no link to libvelmo-core.so.0.1"
[ "$(readlink "$prefix/$libdir/libvelmo-core.so")" = libvelmo-core.so.0 ] ||
  fail "libvelmo-core.so is no link to libvelmo-core.so.0"
"$prefix/$bindir/velmo" --version >/dev/null || fail "the installed velmo tool does not run"
installed="$prefix/$libdir/libvelmo.so.0.1"
installed_core="$prefix/$libdir/libvelmo-core.so.0.1"
[ "$(loaded_library "$prefix/$bindir/velmo")" = "$(realpath "$installed")" ] ||
  fail "the installed velmo tool does not load the library installed beside it"
[ "$(loaded_library "$prefix/$bindir/velmo" libvelmo-core.so.0)" = "$(realpath "$installed_core")" ] ||
  fail "the installed velmo tool does not load the libvelmo-core installed beside it"
# A program that loads the core alone (a binding, by its path) gets the
# libvelmo beside it.
[ "$(loaded_library "$installed_core")" = "$(realpath "$installed")" ] ||
  fail "the installed libvelmo-core does not load the libvelmo installed beside it"
cmake -DLIBRARY="$installed" -P tests/check_soname.cmake
cmake -DLIBRARY="$installed" -DEXPECTED=src/velmo.map -DHEADER=include/velmo.h \
  -P tests/check_exports.cmake
cmake -DLIBRARY="$installed_core" -DSONAME=libvelmo-core.so.0 -P tests/check_soname.cmake
cmake -DLIBRARY="$installed_core" -DEXPECTED=core/velmo-core.map -DHEADER=include/velmo-core.h \
  -DAPI=VELMOCORE_API -DFIXED_COUNT=OFF -P tests/check_exports.cmake

step "consumer with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --exists --print-errors 'velmo >= 0.1' || fail "pkg-config does not find velmo"
pkg-config --exists --print-errors 'velmo-core >= 0.1' || fail "pkg-config does not find velmo-core"
# shellcheck disable=SC2046 # the flags are words
gcc -std=c99 -Wall -Wextra -Werror -pedantic packaging/consumer/consumer.c \
  $(pkg-config --cflags --libs velmo) -o "$work/consumer"
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -pedantic packaging/consumer/consumer.cpp \
  $(pkg-config --cflags --libs velmo) -o "$work/consumer_cpp"
# The core's consumer with the rpath the README gives, and no LD_LIBRARY_PATH.
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror -pedantic packaging/consumer/consumer_core.c \
  $(pkg-config --cflags --libs velmo-core) -Wl,-rpath,"$(pkg-config --variable=libdir velmo-core)" \
  -o "$work/consumer_core"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer_cpp"
"$work/consumer_core" "$work/records"
[ "$(loaded_library "$work/consumer_core" libvelmo-core.so.0)" = "$(realpath "$installed_core")" ] ||
  fail "the pkg-config consumer of libvelmo-core does not load the installed core"
"$prefix/$bindir/velmo" info "$work/records/CORE.txt" >/dev/null ||
  fail "the installed velmo tool cannot read the record file the core wrote"

step "consumer with find_package"
cmake -S packaging/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
"$work/cmake/consumer_cpp"
"$work/cmake/consumer_peer"
"$work/cmake/consumer_core"
[ "$(loaded_library "$work/cmake/consumer")" = "$(realpath "$installed")" ] ||
  fail "the find_package consumer does not load the installed library"
[ "$(loaded_library "$work/cmake/consumer_core" libvelmo-core.so.0)" = "$(realpath "$installed_core")" ] ||
  fail "the find_package consumer of velmo::core does not load the installed core"

step "API reference"
# The C header is checked strictly: every type, member and function carries
# its contract. The reference of both headers then fails on any documentation
# error, but not on a member of the C++ layer that is left undocumented.
docs=$build/docs
rm -rf "$docs"
for doxyfile in docs/Doxyfile.c-header docs/Doxyfile; do
  { cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $docs"; } | doxygen - >"$work/doxygen.log" 2>&1 || {
    cat "$work/doxygen.log" >&2
    fail "doxygen reported warnings or errors ($doxyfile)"
  }
done
[ -f "$docs/html/index.html" ] || fail "doxygen wrote no HTML"
[ -f "$docs/html/velmo-core_8h.html" ] || fail "the API reference has no page for velmo-core.h"

step "examples against the virtual device"
bash .ci/examples.sh "$build"

echo "package: all checks passed"
