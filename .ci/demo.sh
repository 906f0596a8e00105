#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first command: a round trip with the virtual device, in a
# build directory of its own, as on a fresh machine with no hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -rf build-ci-demo
bash scripts/demo.sh build-ci-demo
