#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages: builds libvelmo0, libvelmo-core0, libvelmo-dev,
# velmo, python3-velmo and libvelmo-doc with CPack, checks them with lintian
# (no error allowed), installs them into this machine with apt-get, builds
# the C and C++ consumers and the consumer of libvelmo-core against the
# installed system copy (plain pkg-config and find_package, no prefix), runs
# them and the installed tool against the installed `velmo peer`, runs the
# Python suite against the installed python3-velmo, and removes the packages
# again, leaving none of their files. Needs root (apt-get); installs what it
# lacks.
#   bash .ci/debs.sh [BUILD_DIR]   (default build-ci-deb)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-ci-deb}
work=$(mktemp -d)
packages=(libvelmo0 libvelmo-core0 libvelmo-dev velmo python3-velmo libvelmo-doc)
peer_pid=
installed=0
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf -- '-- %s\n' "$*"; }
fail() {
  echo "debs: $*" >&2
  [ -f "$work/peer.log" ] && sed 's/^/  peer: /' "$work/peer.log" >&2
  exit 1
}

bash scripts/prerequisites.sh dpkg-dev file lintian pkgconf doxygen python3 python3-pytest \
  python3-pytest-asyncio
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; then
    fail "$package is installed already; remove it first (apt-get purge ${packages[*]})"
  fi
done

step "build the packages (Debian's build flags, warnings as errors)"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
rm -rf "$build"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$build" -DVELMO_PACKAGE_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_BUILD_TYPE=None -DVELMO_WERROR=ON -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF \
  -DVELMO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$build"/"${package}"_*.deb 2>/dev/null || true)
  [ -f "$deb" ] || fail "no package $package was made"
  debs+=("./$deb")
  dpkg-deb -f "$deb" Package Version Depends | sed 's/^/   /'
done

step "what the packages hold"
contents() { dpkg-deb -c "$build/$1"_*.deb | awk '{print $6}' | sed 's|^\./|/|'; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
expect() {
  contents "$1" | grep -qx "$2" || fail "$1 does not hold $2"
}
expect libvelmo0 "$libdir/libvelmo.so.0.1"
expect libvelmo0 "$libdir/libvelmo.so.0"
expect libvelmo0 /usr/share/doc/libvelmo0/copyright
expect libvelmo-core0 "$libdir/libvelmo-core.so.0.1"
expect libvelmo-core0 "$libdir/libvelmo-core.so.0"
expect libvelmo-core0 /usr/share/doc/libvelmo-core0/copyright
expect libvelmo-core0 /usr/share/doc/libvelmo-core0/changelog.gz
expect libvelmo-dev "$libdir/libvelmo.so"
expect libvelmo-dev /usr/include/velmo.h
expect libvelmo-dev /usr/include/velmo.hpp
expect libvelmo-dev /usr/include/velmo-core.h
expect libvelmo-dev "$libdir/libvelmo-core.so"
expect libvelmo-dev "$libdir/pkgconfig/velmo-core.pc"
expect libvelmo-dev /usr/include/velmo/virtual_device.hpp
expect libvelmo-dev "$libdir/libvelmo_peer.a"
expect libvelmo-dev "$libdir/pkgconfig/velmo.pc"
expect libvelmo-dev "$libdir/pkgconfig/velmo-peer.pc"
expect libvelmo-dev "$libdir/cmake/velmo/velmoConfig.cmake"
expect velmo /usr/bin/velmo
expect velmo /usr/share/man/man1/velmo.1.gz
expect velmo /usr/share/doc/velmo/examples/60-velmo.rules
expect velmo /lib/udev/rules.d/70-velmo.rules
expect velmo /usr/share/bash-completion/completions/velmo
expect velmo /usr/share/zsh/vendor-completions/_velmo
expect velmo /usr/share/fish/vendor_completions.d/velmo.fish
# The Python package where Debian keeps Python modules, with no byte code
# (its postinst compiles it), and the API reference of C and Python.
python_dir=/usr/lib/python3/dist-packages/velmo
for module in __init__ aio line ports records errors constants _library; do
  expect python3-velmo "$python_dir/$module.py"
done
expect python3-velmo "$python_dir/py.typed"
expect python3-velmo /usr/share/doc/python3-velmo/copyright
if contents python3-velmo | grep -qE '\.py[co]$|__pycache__'; then fail "python3-velmo holds byte code"; fi
[ "$(dpkg-deb -f "$build"/python3-velmo_*.deb Architecture)" = all ] || fail "python3-velmo is not Architecture: all"
[ "$(dpkg-deb -f "$build"/libvelmo-doc_*.deb Architecture)" = all ] || fail "libvelmo-doc is not Architecture: all"
for page in html/index.html html/velmo_8h.html html/velmo-core_8h.html python/velmo.html \
  python/velmo.aio.html python/velmo.line.html; do
  expect libvelmo-doc "/usr/share/doc/libvelmo-doc/$page"
done
expect libvelmo-doc /usr/share/doc/libvelmo-doc/copyright
dpkg-deb -x "$build"/libvelmo-doc_*.deb "$work/doc"
if grep -rlF "$PWD" "$work/doc"; then fail "the API reference names the build's directory"; fi
dpkg-deb -f "$build"/velmo_*.deb Recommends | tr ',' '\n' | sed 's/^ *//' | grep -qx bash-completion ||
  fail "velmo does not recommend bash-completion"
# Each library package holds its own SONAME's files and no development link.
for package in libvelmo0 libvelmo-core0; do
  if contents "$package" | grep -q '\.so$'; then fail "$package holds the development link"; fi
done
if contents libvelmo0 | grep -q 'libvelmo-core'; then fail "libvelmo0 holds libvelmo-core"; fi
if contents libvelmo-core0 | grep -q '/libvelmo\.so'; then fail "libvelmo-core0 holds libvelmo"; fi
# libvelmo-core0 is the libvelmo0 user the tool and the development files
# need, each of the same version; its shlibs let others depend on it.
depends() { dpkg-deb -f "$build/$1"_*.deb Depends | tr ',' '\n' | sed 's/^ *//'; }
version=$(dpkg-deb -f "$build"/libvelmo0_*.deb Version)
for pair in libvelmo-core0:libvelmo0 libvelmo-dev:libvelmo-core0 velmo:libvelmo-core0 \
  velmo:libvelmo0 python3-velmo:libvelmo0 python3-velmo:libvelmo-core0; do
  depends "${pair%%:*}" | grep -qxF "${pair#*:} (= $version)" ||
    fail "${pair%%:*} does not depend on ${pair#*:} (= $version): $(depends "${pair%%:*}" | paste -sd,)"
done
dpkg-deb --ctrl-tarfile "$build"/libvelmo-core0_*.deb | tar -xO ./shlibs | grep -qx "libvelmo-core 0 libvelmo-core0.*" ||
  fail "libvelmo-core0 has no shlibs entry for libvelmo-core.so.0"
dpkg-deb --ctrl-tarfile "$build"/libvelmo-core0_*.deb | tar -xO ./symbols >"$work/core.symbols"
head -n 1 "$work/core.symbols" | grep -qx 'libvelmo-core.so.0 libvelmo-core0 #MINVER#' ||
  fail "the symbols file of libvelmo-core0 does not name libvelmo-core.so.0"
diff <(sed -n 's/^ \([_a-z0-9]*\)@Base .*/\1/p' "$work/core.symbols" | sort) \
  <(sed -n 's/^[[:space:]]*\([_a-z][_a-z0-9]*\);/\1/p' core/velmo-core.map | sort) ||
  fail "the symbols file of libvelmo-core0 does not list the functions of core/velmo-core.map"
dpkg-deb -x "$build"/velmo_*.deb "$work/tool"
if readelf -d "$work/tool/usr/bin/velmo" | grep -qE 'RPATH|RUNPATH'; then
  fail "the packaged tool has an rpath"
fi

step "lintian"
lintian --pedantic --info "${debs[@]}" >"$work/lintian.txt" 2>&1 || lintian_failed=1
grep -vE '^(N:|running with root)' "$work/lintian.txt" | sed 's/^/   /' || true
printf '   lintian: %s errors, %s warnings\n' "$(grep -c '^E:' "$work/lintian.txt" || true)" \
  "$(grep -c '^W:' "$work/lintian.txt" || true)"
[ -z "${lintian_failed:-}" ] || fail "lintian reports errors"

step "install them with apt-get"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y "${debs[@]}" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get could not install the packages"
}
[ "$(command -v velmo)" = /usr/bin/velmo ] || fail "velmo is not /usr/bin/velmo"
velmo --version >/dev/null || fail "the installed velmo does not run"

step "consumers against the installed system copy"
unset PKG_CONFIG_PATH LD_LIBRARY_PATH
# pkg-config names nothing of the system's own directories.
for query in "--cflags velmo:" "--libs velmo:-lvelmo" "--cflags velmo-core:" \
  "--libs velmo-core:-lvelmo-core -lvelmo"; do
  # shellcheck disable=SC2086 # the option and the module are two words
  flags=$(pkg-config ${query%%:*} | sed 's/ *$//')
  [ "$flags" = "${query#*:}" ] ||
    fail "pkg-config ${query%%:*} prints '$flags', not '${query#*:}'"
done
consumer=packaging/consumer
# shellcheck disable=SC2046 # the flags are words
gcc -std=c99 -Wall -Wextra -Werror -pedantic "$consumer/consumer.c" \
  $(pkg-config --cflags --libs velmo) -o "$work/consumer"
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -pedantic "$consumer/consumer.cpp" \
  $(pkg-config --cflags --libs velmo) -o "$work/consumer_cpp"
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -pedantic "$consumer/consumer_peer.cpp" \
  $(pkg-config --cflags --libs velmo-peer) -o "$work/consumer_peer"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror -pedantic "$consumer/consumer_core.c" \
  $(pkg-config --cflags --libs velmo-core) -o "$work/consumer_core"
cmake -S "$consumer" -B "$work/cmake" >/dev/null
cmake --build "$work/cmake" >/dev/null
# The loader may name it through /lib, which is /usr/lib on a merged system.
loaded="=> (/usr)?/lib/$multiarch/libvelmo\.so\.0 "
for program in "$work/consumer" "$work/cmake/consumer_cpp"; do
  ldd "$program" | grep -qE "$loaded" ||
    fail "$(basename "$program") does not load the installed libvelmo.so.0: $(ldd "$program")"
done
loaded_core="=> (/usr)?/lib/$multiarch/libvelmo-core\.so\.0 "
for program in /usr/bin/velmo "$work/consumer_core" "$work/cmake/consumer_core"; do
  ldd "$program" | grep -qE "$loaded_core" ||
    fail "$(basename "$program") does not load the installed libvelmo-core.so.0: $(ldd "$program")"
done
# Without a device: the core's checks, a record and its record file, written
# and read back.
"$work/consumer_core" "$work/made" || fail "the consumer of libvelmo-core failed"
"$work/cmake/consumer_core" || fail "the find_package consumer of velmo::core failed"

step "consumers against the installed velmo peer"
# shellcheck source=scripts/virtual_device.sh
. scripts/virtual_device.sh
mkdir "$work/store"
# Two sessions: the C consumer sends HELLO, the C++ consumer receives it back.
start_virtual_device "$work" "$work/store" 50 timeout 60 velmo
[ -n "$device" ] || fail "velmo peer printed no device path"
timeout 30 "$work/consumer" "$device" || fail "the C consumer failed against velmo peer"
timeout 30 "$work/cmake/consumer_cpp" "$device" || fail "the C++ consumer failed against velmo peer"
timeout 30 "$work/consumer_peer" || fail "the consumer of the installed virtual device failed"
timeout 30 "$work/cmake/consumer_peer" || fail "the find_package consumer of the virtual device failed"
wait "$peer_pid" || fail "velmo peer did not end after its two sessions"
peer_pid=

step "the installed tool and libvelmo-core against the installed velmo peer"
# Two sessions: the tool sends the record file the core wrote, and the core's
# consumer receives it back; the device keeps the file byte for byte.
mkdir "$work/core-store"
start_virtual_device "$work" "$work/core-store" 50 timeout 60 velmo
[ -n "$device" ] || fail "velmo peer printed no device path"
timeout 30 velmo send --quiet "$device" "$work/made/CORE.txt" ||
  fail "the installed velmo could not send a record file to velmo peer"
timeout 30 "$work/consumer_core" "$work/received" "$device" ||
  fail "the consumer of libvelmo-core did not receive the record back"
wait "$peer_pid" || fail "velmo peer did not end after its two sessions"
peer_pid=
cmp "$work/made/CORE.txt" "$work/core-store/CORE.txt" ||
  fail "the device did not keep the record file the tool sent as it is"

step "the Python suite against the installed python3-velmo"
# From a copy of the tests in a directory of its own: no VELMO_LIBRARY, no
# source tree on the import path; the installed velmo and headers.
[ -d "$python_dir/__pycache__" ] || fail "the postinst of python3-velmo compiled no byte code"
cp -r python/tests "$work/python-tests"
top=$PWD
(cd "$work" && env -u VELMO_LIBRARY -u VELMO_CORE_LIBRARY -u VELMO_TOOL -u PYTHONPATH \
  /usr/bin/python3 -c 'import velmo; print("   velmo", velmo.__version__, velmo.__file__,
  velmo.library_path(), velmo.core_library_path())') | tee "$work/python.txt"
grep -qE "^   velmo [^ ]+ $python_dir/__init__\.py (/usr)?/lib/$multiarch/libvelmo\.so\.0 (/usr)?/lib/$multiarch/libvelmo-core\.so\.0$" \
  "$work/python.txt" || fail "python3 did not import the installed velmo over the installed libraries"
(cd "$work" && env -u VELMO_LIBRARY -u VELMO_CORE_LIBRARY -u VELMO_TOOL -u PYTHONPATH \
  PYTHONDONTWRITEBYTECODE=1 VELMO_HEADER=/usr/include/velmo.h \
  VELMO_CASES="$top/tests/cases/front_doors.json" \
  VELMO_PROTOCOL_DEVICE="$top/tests/protocol_device/protocol_device.py" \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q python-tests) ||
  fail "the Python suite failed against the installed python3-velmo"

step "remove them"
DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get could not remove the packages"
}
installed=0
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qvx not-installed; then
    fail "$package is still known to dpkg after the purge"
  fi
done
# Every file the packages held is gone (their directories may stay, shared
# with other packages).
for package in "${packages[@]}"; do
  while read -r file; do
    [ -d "$file" ] && continue
    if [ -e "$file" ] || [ -L "$file" ]; then fail "$file of $package is still there after the purge"; fi
  done < <(contents "$package")
done
[ ! -e "$python_dir" ] || fail "$python_dir is still there after the purge: $(find "$python_dir")"

echo "debs: all checks passed"
