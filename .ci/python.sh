#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package as README tells a user to install it: a wheel built
# offline with Debian's python3-build and python3-wheel (from a copy, so that
# the source tree stays clean), installed with pip into a fresh virtual
# environment without system site packages, made by the python3 on PATH, by
# Debian's and by pyenv's (its python3 and its Python 3.9) when there is one. Then, for each, the pytest suite and
# the asyncio example against the installed copy, over the library, the core
# and the velmo tool of a fresh build; and mypy --strict on the package and
# its examples. Installs what it lacks when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-ci-python"
work=$(mktemp -d)
peer_pid=""
cleanup() {
  [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf -- '-- %s\n' "$*"; }
fail() {
  echo "python: $*" >&2
  exit 1
}

bash scripts/prerequisites.sh python3-venv python3-setuptools python3-wheel python3-build \
  python3-pytest-asyncio python3-exceptiongroup python3-tomli mypy

step "build the library, the core and the velmo tool"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON \
  -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmo velmo_core velmo_cli >/dev/null
top=$PWD
export VELMO_LIBRARY="$top/$build/libvelmo.so.0" VELMO_CORE_LIBRARY="$top/$build/core/libvelmo-core.so.0"
export VELMO_TOOL="$top/$build/tools/velmo/velmo" PYTHONDONTWRITEBYTECODE=1

step "mypy --strict on the package and its examples"
(cd "$work" && /usr/bin/python3 -m mypy --strict --python-version 3.9 --no-incremental \
  --cache-dir /dev/null "$top/python/velmo" "$top"/examples/python/*.py)

step "build the wheel, offline, from a copy"
cp -rL python "$work/source" # -L: the licence is a link to the project's
/usr/bin/python3 -m build --wheel --no-isolation --outdir "$work/dist" "$work/source" \
  >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  fail "python3 -m build --wheel --no-isolation failed"
}
wheel=$(echo "$work"/dist/velmo-*-py3-none-any.whl)
[ -f "$wheel" ] || fail "no pure-Python wheel in $work/dist"
/usr/bin/python3 - "$wheel" <<'CHECK' || fail "the wheel lacks what it must hold"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
metadata = zipfile.ZipFile(sys.argv[1]).read(next(n for n in names if n.endswith("/METADATA")))
assert "velmo/py.typed" in names and "velmo/aio.py" in names, names
assert b"\nLicense: MIT\n" in metadata, metadata[:400]
CHECK
echo "   $(basename "$wheel")"
left=$(find python -maxdepth 1 \( -name build -o -name dist -o -name '*.egg-info' \))
[ -z "$left" ] || fail "building left $left in the source tree"

# The tests' tools, Debian's pytest and pytest-asyncio, on the path by
# themselves: the package under test is the one pip installed.
tools="$work/test-tools"
mkdir "$tools"
for module in pytest _pytest attr pluggy iniconfig packaging py py.py pytest_asyncio \
  exceptiongroup tomli; do
  ln -s "/usr/lib/python3/dist-packages/$module" "$tools/$module"
done

# The python3 on PATH, Debian's, and pyenv's when there is one: its python3
# and its oldest Python the package is for (3.9).
interpreters=("$(command -v python3)" /usr/bin/python3)
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
[ -x "$pyenv_root/shims/python3" ] && interpreters+=("$pyenv_root/shims/python3")
oldest=$(ls -d "$pyenv_root"/versions/3.9.*/bin/python3 2>/dev/null | sort -V | head -n 1 || true)
[ -n "$oldest" ] && interpreters+=("$oldest")
seen=()

for python in "${interpreters[@]}"; do
  real=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
  case " ${seen[*]-} " in *" $real "*) continue ;; esac
  seen+=("$real")
  venv="$work/venv-${#seen[@]}"
  step "pip install the wheel into a fresh venv of $python ($("$python" --version 2>&1))"
  "$python" -m venv "$venv"
  "$venv/bin/pip" install --no-index --disable-pip-version-check "$wheel" >"$work/pip.log" 2>&1 || {
    cat "$work/pip.log" >&2
    fail "pip install of the wheel into a venv of $python failed"
  }
  installed=$(cd "$work" && "$venv/bin/python" -c 'import velmo; print(velmo.__file__)')
  case "$installed" in
    "$venv/"*) echo "   installed: $installed" ;;
    *) fail "the tests would import velmo from $installed, not from the installed copy" ;;
  esac

  step "pytest against the installed package"
  rm -rf "$work/tests"
  cp -r python/tests "$work/tests"
  # The tests are copies away from the source tree: the table of cases and
  # the protocol's device are named where they are.
  (cd "$work" && PYTHONPATH="$tools" VELMO_HEADER="$top/include/velmo.h" \
    VELMO_CASES="$top/tests/cases/front_doors.json" \
    VELMO_PROTOCOL_DEVICE="$top/tests/protocol_device/protocol_device.py" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -p pytest_asyncio.plugin -q tests)

  step "the asyncio example against two velmo peer devices"
  exec 3< <("$VELMO_TOOL" peer --count 2 --quiet)
  peer_pid=$!
  read -r -t 10 first <&3 && read -r -t 10 second <&3 || fail "velmo peer announced no paths"
  (cd "$work" && timeout 60 "$venv/bin/python" "$top/examples/python/two_devices.py" \
    "$first" "$second")
  kill "$peer_pid"
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
  exec 3<&-
done
