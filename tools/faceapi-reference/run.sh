#!/usr/bin/env bash
# Rebuilds the reference fixture of the converted face-api networks: installs
# the pinned package and TensorFlow.js (package-lock.json) under the build
# tree, cuts face crops from the package's demo photographs and from
# opencv-doc's messi5.jpg and Megamind.avi, and runs the package's own
# networks on them.
# Usage: tools/faceapi-reference/run.sh [BUILD_DIR]   (default build/release)
# Writes tests/tools/faceapi/fixtures/{*.png,reference.json}.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
NODE_DIR="$ROOT/build/faceapi-reference"
FIXTURES="$ROOT/tests/tools/faceapi/fixtures"
OPENCV_DATA=/usr/share/doc/opencv-doc/examples/data
CASCADE=/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml

mkdir -p "$NODE_DIR"
cp "$ROOT/tools/faceapi-reference/package.json" "$ROOT/tools/faceapi-reference/package-lock.json" \
  "$ROOT/tools/faceapi-reference/reference.js" "$NODE_DIR/"
(cd "$NODE_DIR" && npm ci --no-audit --no-fund --ignore-scripts --silent)
PACKAGE="$NODE_DIR/node_modules/@vladmandic/face-api"

cmake --build "$BUILD" --target faceapi-crops -j "${OVRIN_JOBS:-4}" >/dev/null
rm -rf "$FIXTURES"
"$BUILD/tools/faceapi-reference/faceapi-crops" "$CASCADE" "$FIXTURES" \
  messi="$OPENCV_DATA/messi5.jpg" sample1="$PACKAGE/demo/sample1.jpg" sample3="$PACKAGE/demo/sample3.jpg" \
  megamind="$OPENCV_DATA/Megamind.avi#30"
(cd "$NODE_DIR" && node reference.js "$PACKAGE/model" "$FIXTURES/reference.json" "$FIXTURES"/*.png 2>/dev/null)
echo "wrote $FIXTURES"
