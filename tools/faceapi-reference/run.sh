#!/usr/bin/env bash
# Rebuilds the reference fixtures of the converted face-api networks:
# installs the pinned package and TensorFlow.js (install.sh), cuts face crops
# from the package's demo photographs and from opencv-doc's messi5.jpg and
# Megamind.avi and runs the package's own networks on them, and runs
# TensorFlow.js's own resizeBilinear for the `resize` layer's test.
# Usage: tools/faceapi-reference/run.sh [BUILD_DIR]   (default build/release)
# Writes tests/tools/faceapi/fixtures/{*.png,reference.json} and
# tests/tools/faceapi-convert/fixtures/tfjs_resize.json.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
FIXTURES="$ROOT/tests/tools/faceapi/fixtures"
RESIZE_FIXTURE="$ROOT/tests/tools/faceapi-convert/fixtures/tfjs_resize.json"
OPENCV_DATA=/usr/share/doc/opencv-doc/examples/data
CASCADE=/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml

NODE_DIR="$("$ROOT/tools/faceapi-reference/install.sh")"
PACKAGE="$NODE_DIR/node_modules/@vladmandic/face-api"
for input in "$OPENCV_DATA/messi5.jpg" "$OPENCV_DATA/Megamind.avi" "$CASCADE"; do
  [[ -f "$input" ]] || { echo "run.sh: $input is missing (Debian's opencv-doc and opencv-data); nothing was written" >&2; exit 1; }
done

cmake --build "$BUILD" --target faceapi-crops -j "${OVRIN_JOBS:-4}" >/dev/null
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
"$BUILD/tools/faceapi-reference/faceapi-crops" "$CASCADE" "$SCRATCH/crops" \
  messi="$OPENCV_DATA/messi5.jpg" sample1="$PACKAGE/demo/sample1.jpg" sample3="$PACKAGE/demo/sample3.jpg" \
  megamind="$OPENCV_DATA/Megamind.avi#30"
(cd "$NODE_DIR" && node reference.js "$PACKAGE/model" "$SCRATCH/crops/reference.json" "$SCRATCH/crops"/*.png 2>/dev/null)
(cd "$NODE_DIR" && node resize.js "$SCRATCH/tfjs_resize.json" 2>/dev/null)
# Replaced only once everything has been made.
rm -rf "$FIXTURES"
mv "$SCRATCH/crops" "$FIXTURES"
mkdir -p "$(dirname "$RESIZE_FIXTURE")"
mv "$SCRATCH/tfjs_resize.json" "$RESIZE_FIXTURE"
echo "wrote $FIXTURES and $RESIZE_FIXTURE"
