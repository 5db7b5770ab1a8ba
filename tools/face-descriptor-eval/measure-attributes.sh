#!/usr/bin/env bash
# Reproduces the complex-attribute estimator's figures (docs/model-files.md,
# model_complex_attributes): runs the face-api package's own full pipeline
# (tools/faceapi-reference/pipeline.js) on the package's demo photographs,
# opencv-doc's messi5.jpg and basketball1.png and eight frames of
# Megamind.avi, and compares the estimator on the SDK's aligned faces with
# it (attribute-eval). The framing was worked out on sample1-3; the other
# photographs and the video's drawn faces are reported apart.
# Usage: tools/face-descriptor-eval/measure-attributes.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
OPENCV_DATA=/usr/share/doc/opencv-doc/examples/data
NODE_DIR="$("$ROOT/tools/faceapi-reference/install.sh")"
PACKAGE="$NODE_DIR/node_modules/@vladmandic/face-api"
cmake --build "$BUILD" --target attribute-eval -j "${OVRIN_JOBS:-4}" >/dev/null
EVAL="$BUILD/tools/face-descriptor-eval/attribute-eval"
export KYT_LOG_LEVEL=none
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

PHOTOS=()
for i in 1 2 3 4 5 6; do PHOTOS+=("sample$i=$PACKAGE/demo/sample$i.jpg"); done
PHOTOS+=("messi=$OPENCV_DATA/messi5.jpg" "basketball=$OPENCV_DATA/basketball1.png")
FRAMES=()
for f in 30 60 90 120 150 180 210 240; do FRAMES+=("megamind$f=$OPENCV_DATA/Megamind.avi#$f"); done
"$EVAL" prepare "$WORK/photos" "${PHOTOS[@]}"
"$EVAL" prepare "$WORK/frames" "${FRAMES[@]}"
(cd "$NODE_DIR" && node pipeline.js "$PACKAGE/model" "$WORK/photos.json" "$WORK/photos"/*.png 2>/dev/null)
(cd "$NODE_DIR" && node pipeline.js "$PACKAGE/model" "$WORK/frames.json" "$WORK/frames"/*.png 2>/dev/null)
echo "== photographs"
"$EVAL" measure "$ROOT/data" "$ROOT/tools/models" "$WORK/photos.json" "$WORK/photos" \
  sample4,sample5,sample6,messi,basketball
echo "== drawn faces (Megamind.avi)"
"$EVAL" measure "$ROOT/data" "$ROOT/tools/models" "$WORK/frames.json" "$WORK/frames" megamind
