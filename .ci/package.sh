#!/usr/bin/env bash
# Packaging checks: the ABI against its baseline, an install to a temporary
# prefix with its files, SONAME and exported functions, a consumer built
# against the installed tree with pkg-config and with find_package, the API
# reference, and the examples against the virtual device.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-ci-package
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

step() { printf -- '-- %s\n' "$*"; }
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
libdir=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
libdir=${libdir:-lib}
for file in "$libdir/libvelmo.so.0.1" include/velmo.h include/velmo.hpp \
  "$libdir/pkgconfig/velmo.pc" "$libdir/cmake/velmo/velmoConfig.cmake" \
  "$libdir/cmake/velmo/velmoConfigVersion.cmake" "$libdir/cmake/velmo/velmoTargets.cmake"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$prefix/$libdir/libvelmo.so.0")" = libvelmo.so.0.1 ] || fail "libvelmo.so.0 is no link to libvelmo.so.0.1"
[ "$(readlink "$prefix/$libdir/libvelmo.so")" = libvelmo.so.0 ] || fail "libvelmo.so is no link to libvelmo.so.0"
if [ -d tools/velmo ]; then
  [ -x "$prefix/bin/velmo" ] || fail "the velmo tool is not installed"
  "$prefix/bin/velmo" --version >/dev/null || fail "the installed velmo tool does not run"
fi
if [ -f tools/velmo/velmo.1 ]; then
  [ -f "$prefix/share/man/man1/velmo.1" ] || fail "the man page velmo(1) is not installed"
fi
if [ -d tools/velmo/completions ]; then
  for file in share/bash-completion/completions/velmo share/zsh/vendor-completions/_velmo \
    share/fish/vendor_completions.d/velmo.fish; do
    [ -f "$prefix/$file" ] || fail "shell completion is not installed: $file"
  done
fi
installed="$prefix/$libdir/libvelmo.so.0.1"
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
ldd "$work/cmake/consumer" | grep -q "$prefix/$libdir/libvelmo.so.0" ||
  fail "the find_package consumer does not load the installed library"

step "API reference"
rm -rf build-docs
doxygen docs/Doxyfile >"$work/doxygen.log" 2>&1 || {
  cat "$work/doxygen.log" >&2
  fail "doxygen reported warnings or errors"
}
[ -f build-docs/html/index.html ] || fail "doxygen wrote no HTML"

step "examples against the virtual device"
bash .ci/examples.sh "$build"

echo "package: all checks passed"
