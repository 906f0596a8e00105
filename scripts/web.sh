#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the browser page and serves it on http://localhost:PORT (default
# 8000). localhost is a secure context, which Web Serial needs; open the
# address in a Chromium-based browser. The built folder is plain static
# files: any web server can serve it, for example
#   python3 -m http.server --bind 127.0.0.1 8000 --directory build/web
#
#   bash scripts/web.sh [PORT] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8000}
out=${2:-build}/web
bash web/build.sh "$out"
echo "serving $out on http://localhost:$port/ (Ctrl-C stops)"
exec python3 -m http.server --bind 127.0.0.1 "$port" --directory "$out"
