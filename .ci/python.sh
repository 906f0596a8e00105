#!/usr/bin/env bash
# The Python package as a user installs it: `pip install` into a virtual
# environment with Debian's setuptools and no network, then its pytest suite
# against the installed copy, over the library, the core and the velmo tool of
# a fresh build, with the shared table of cases. Installs what it lacks when
# run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-ci-python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf -- '-- %s\n' "$*"; }
fail() {
  echo "python: $*" >&2
  exit 1
}

bash scripts/prerequisites.sh python3-venv python3-setuptools python3-wheel

step "build the library, the core and the velmo tool"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmo velmo_core velmo_cli >/dev/null

step "pip install into a virtual environment, offline"
# From a copy: setuptools builds in the source directory.
cp -r python "$work/source"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index "$work/source" >"$work/pip.log" 2>&1 || {
  cat "$work/pip.log" >&2
  fail "pip install --no-build-isolation ./python failed"
}
cp -r python/tests "$work/tests"
installed=$(cd "$work" && "$work/venv/bin/python" -c 'import velmo; print(velmo.__file__)')
case "$installed" in
  "$work/venv/"*) echo "   installed: $installed" ;;
  *) fail "the tests would import velmo from $installed, not from the installed copy" ;;
esac

step "pytest against the installed package"
cd "$work"
# The tests are copies away from the source tree: the table of cases and the
# protocol's device are named where they are.
VELMO_LIBRARY="$OLDPWD/$build/libvelmo.so.0" VELMO_CORE_LIBRARY="$OLDPWD/$build/core/libvelmo-core.so.0" \
  VELMO_TOOL="$OLDPWD/$build/tools/velmo/velmo" VELMO_HEADER="$OLDPWD/include/velmo.h" \
  VELMO_CASES="$OLDPWD/tests/cases/front_doors.json" \
  VELMO_PROTOCOL_DEVICE="$OLDPWD/tests/protocol_device/protocol_device.py" PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" -m pytest -p no:cacheprovider -v tests
