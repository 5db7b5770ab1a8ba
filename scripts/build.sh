#!/usr/bin/env bash
# Configures and builds one flavour of the project.
# Usage: scripts/build.sh DIR [extra cmake arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$1"; shift
JOBS="${OVRIN_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$DIR" -j "$JOBS"
