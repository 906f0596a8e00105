#!/usr/bin/env bash
# Packaging checks: the ABI against its baseline, an install to a temporary
# prefix with its files, SONAME and exported functions, consumers built
# against the installed tree with pkg-config and with find_package (one of
# them a test with the installed virtual device), the API reference, and the
# examples against the virtual device.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-ci-package
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

step() { printf -- '-- %s\n' "$*"; }
# The file a program loads as libvelmo.so.0, with its links resolved. (awk
# reads ldd's whole output: a grep -q that stops early would kill ldd with
# SIGPIPE, which pipefail reports as a failure.)
loaded_library() { realpath "$(ldd "$1" | awk '$1 == "libvelmo.so.0" { print $3 }')"; }
fail() {
  echo "package: $*" >&2
  exit 1
}

step "binary interface against abi/"
bash scripts/abi.sh check build-ci-abi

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
  "$libdir/pkgconfig/velmo.pc" "$libdir/cmake/velmo/velmoConfig.cmake" \
  "$libdir/cmake/velmo/velmoConfigVersion.cmake" "$libdir/cmake/velmo/velmoTargets.cmake" \
  "$libdir/libvelmo_peer.a" include/velmo/virtual_device.hpp "$libdir/pkgconfig/velmo-peer.pc" \
  "$bindir/velmo" "$mandir/man1/velmo.1" "$datadir/bash-completion/completions/velmo" \
  "$datadir/zsh/vendor-completions/_velmo" "$datadir/fish/vendor_completions.d/velmo.fish"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$prefix/$libdir/libvelmo.so.0")" = libvelmo.so.0.1 ] || fail "libvelmo.so.0 is no link to libvelmo.so.0.1"
[ "$(readlink "$prefix/$libdir/libvelmo.so")" = libvelmo.so.0 ] || fail "libvelmo.so is no link to libvelmo.so.0"
"$prefix/$bindir/velmo" --version >/dev/null || fail "the installed velmo tool does not run"
installed="$prefix/$libdir/libvelmo.so.0.1"
[ "$(loaded_library "$prefix/$bindir/velmo")" = "$(realpath "$installed")" ] ||
  fail "the installed velmo tool does not load the library installed beside it"
cmake -DLIBRARY="$installed" -P tests/check_soname.cmake
cmake -DLIBRARY="$installed" -DEXPECTED=src/velmo.map -DHEADER=include/velmo.h \
  -P tests/check_exports.cmake

step "consumer with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --exists --print-errors 'velmo >= 0.1' || fail "pkg-config does not find velmo"
# shellcheck disable=SC2046 # the flags are words
gcc -std=c99 -Wall -Wextra -Werror -pedantic packaging/consumer/consumer.c \
  $(pkg-config --cflags --libs velmo) -o "$work/consumer"
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -pedantic packaging/consumer/consumer.cpp \
  $(pkg-config --cflags --libs velmo) -o "$work/consumer_cpp"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer_cpp"

step "consumer with find_package"
cmake -S packaging/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
"$work/cmake/consumer_cpp"
"$work/cmake/consumer_peer"
[ "$(loaded_library "$work/cmake/consumer")" = "$(realpath "$installed")" ] ||
  fail "the find_package consumer does not load the installed library"

step "API reference"
# The C header is checked strictly: every type, member and function carries
# its contract. The reference of both headers then fails on any documentation
# error, but not on a member of the C++ layer that is left undocumented.
rm -rf build-docs
for doxyfile in docs/Doxyfile.c-header docs/Doxyfile; do
  doxygen "$doxyfile" >"$work/doxygen.log" 2>&1 || {
    cat "$work/doxygen.log" >&2
    fail "doxygen reported warnings or errors ($doxyfile)"
  }
done
[ -f build-docs/html/index.html ] || fail "doxygen wrote no HTML"

step "examples against the virtual device"
bash .ci/examples.sh "$build"

echo "package: all checks passed"
