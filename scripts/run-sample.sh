#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the SDK and runs
# the sample host program on a real photograph.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" "$ROOT/build/release"
IMAGE="${1:-/usr/share/doc/opencv-doc/examples/data/messi5.jpg}"
OUTPUT="${2:-$ROOT/ovrin_sample.png}"
cd "$ROOT"   # the SDK reads ./data/ovrin.conf and its models from ./data
"$ROOT/build/release/samples/ovrin_sample" "$IMAGE" "$OUTPUT"
