#!/usr/bin/env bash
# Configures and builds one flavour of the project; the compiler's output
# goes to DIR/build.log and is shown only when the build fails.
# Usage: scripts/build.sh DIR [extra cmake arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$1"; shift
JOBS="${OVRIN_JOBS:-$(nproc)}"
mkdir -p "$DIR"
if ! { cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=Release "$@" && cmake --build "$DIR" -j "$JOBS"; } >"$DIR/build.log" 2>&1; then
  tail -n 80 "$DIR/build.log"
  echo "build of $DIR failed (whole log: $DIR/build.log)" >&2
  exit 1
fi
grep -E "warning:" "$DIR/build.log" | sort -u | head -n 40 || true
echo "built $DIR"
