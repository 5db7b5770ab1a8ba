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
OPENCV_DATA=/usr/share/doc/opencv-doc/examples/data
FACES="$BUILD/faces"
cmake --build "$BUILD" --target align-faces descriptor-eval -j "${OVRIN_JOBS:-4}" >/dev/null
TOOLS="$BUILD/tools/face-descriptor-eval"
export KYT_LOG_LEVEL=none

rm -rf "$FACES"
SOURCES=()
for i in 1 2 3 4 5 6; do SOURCES+=("sample$i=$PACKAGE/demo/sample$i.jpg"); done
SOURCES+=("messi=$OPENCV_DATA/messi5.jpg" "megamind=$OPENCV_DATA/Megamind.avi#$(seq -s, 0 6 270)")
"$TOOLS/align-faces" "$ROOT/data" "$ROOT/tools/models/face_landmark_68/model.json" \
  /usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml "$FACES" "${SOURCES[@]}"
cat >"$FACES/identities.txt" <<'NAMES'
exclude sample1_f01
exclude sample6_f01
exclude sample6_f02
exclude sample6_f04
exclude megamind_s01_f01
exclude megamind_s01_f02
same megamind_s01_f03 megamind_s01_f00
same megamind_s03_f07 megamind_s01_f00
same megamind_s02_f05 megamind_s02_f04
same megamind_s02_f06 megamind_s02_f04
same megamind_s04_f08 megamind_s02_f04
NAMES
MODEL="$ROOT/data/model_facepart0_resnet18_tesselv3"
"$TOOLS/descriptor-eval" grid "$MODEL" "$FACES" sample6
"$TOOLS/descriptor-eval" final "$MODEL" "$FACES" sample6 50 74 150
