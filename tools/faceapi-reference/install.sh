#!/usr/bin/env bash
# Installs the pinned face-api package and TensorFlow.js (package-lock.json)
# with the reference scripts into a folder of the build tree, and prints that
# folder. Used by run.sh and by the attribute measurement.
# Usage: tools/faceapi-reference/install.sh [NODE_DIR]   (default build/faceapi-reference)
# Exit status: 0 with the folder on stdout; 1 with what is missing and what
# still works said on standard error.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
NODE_DIR="${1:-$ROOT/build/faceapi-reference}"
HERE="$ROOT/tools/faceapi-reference"

missing() {
  echo "faceapi-reference: $1" >&2
  echo "faceapi-reference: nothing was written. The stored fixtures (tests/tools/faceapi/fixtures," \
    "tests/tools/faceapi-convert/fixtures) and the tests that read them still run; only regenerating" \
    "them and measuring against the package's own pipeline need the package." >&2
  exit 1
}

command -v node >/dev/null 2>&1 || missing "node is not installed (Node 20 runs the scripts)"
command -v npm >/dev/null 2>&1 || missing "npm is not installed: cannot install the pinned packages"
mkdir -p "$NODE_DIR"
cp "$HERE/package.json" "$HERE/package-lock.json" "$HERE"/*.js "$NODE_DIR/"
if ! (cd "$NODE_DIR" && npm ci --no-audit --no-fund --ignore-scripts --silent >/dev/null 2>&1); then
  missing "npm ci could not install @vladmandic/face-api 1.7.15 and TensorFlow.js 4.22.0 (package-lock.json) into $NODE_DIR: the npm registry cannot be reached or refused them"
fi
echo "$NODE_DIR"
