#!/usr/bin/env bash
# Reproduces the measurements of the CNN descriptor (docs/model-files.md,
# cnndescriptor_40.conf): aligns the faces of face-api's demo photographs
# and of opencv-doc's Megamind.avi, names the false detections and the video
# shots that show one character (decided by looking at the aligned faces),
# then runs the crop grid and the final figures with the Platt fit, keeping
# sample6.jpg out of both.
# Usage: tools/face-descriptor-eval/measure.sh FACEAPI_PACKAGE [BUILD_DIR]
#   FACEAPI_PACKAGE: the unpacked @vladmandic/face-api 1.7.15 (its demo/)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
PACKAGE="$1"
BUILD="${2:-$ROOT/build/release}"
FACES="$BUILD/faces"
cmake --build "$BUILD" --target align-faces descriptor-eval -j "${OVRIN_JOBS:-4}" >/dev/null
TOOLS="$BUILD/tools/face-descriptor-eval"
export KYT_LOG_LEVEL=none

"$ROOT/tools/face-descriptor-eval/align.sh" "$PACKAGE/demo" "$BUILD" "$FACES"
MODEL="$ROOT/data/model_facepart0_resnet18_tesselv3"
"$TOOLS/descriptor-eval" grid "$MODEL" "$FACES" sample6
"$TOOLS/descriptor-eval" final "$MODEL" "$FACES" sample6 50 74 150
