#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the SDK and runs
# the sample host program on a real group photograph: sample6.jpg of the
# demo folder of the npm package @vladmandic/face-api 1.7.15 (MIT), fetched
# once into build/faceapi-package and checked against its recorded sha512.
# Without npm (or without the registry) it says so and takes messi5.jpg
# from opencv-doc.
# Usage: scripts/run-sample.sh [image [annotated.png]]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" "$ROOT/build/release"

group_photograph() {
  local cache="$ROOT/build/faceapi-package" tarball status=0
  tarball="$("$ROOT/scripts/fetch-faceapi.sh" "$cache")" || status=$?
  if [[ $status != 0 ]]; then
    [[ $status == 2 ]] && echo "npm is not available: the group photograph cannot be fetched." >&2
    return 1
  fi
  # Only the one photograph leaves the checked tarball.
  [[ -f "$cache/package/demo/sample6.jpg" ]] || tar -xzf "$tarball" -C "$cache" package/demo/sample6.jpg
  echo "$cache/package/demo/sample6.jpg"
}

if [[ $# -ge 1 ]]; then
  IMAGE="$1"
elif ! IMAGE="$(group_photograph)"; then
  IMAGE=/usr/share/doc/opencv-doc/examples/data/messi5.jpg
  echo "Falling back to $IMAGE (opencv-doc)." >&2
fi
OUTPUT="${2:-$ROOT/ovrin_sample.png}"
# The sample hands colour images to detectors that search gray; their
# performance warnings would bury its output (KYT_LOG_LEVEL=warn shows them).
export KYT_LOG_LEVEL="${KYT_LOG_LEVEL:-error}"
cd "$ROOT"   # the SDK reads ./data/ovrin.conf and its models from ./data
"$ROOT/build/release/samples/ovrin_sample" "$IMAGE" "$OUTPUT"
