#!/usr/bin/env bash
# Aligns the faces both descriptors are measured on: face-api's demo
# photographs sample1..6.jpg and opencv-doc's Megamind.avi (frames 0, 6, ...,
# 270), with the identities file that names the false detections and the
# video shots that show one character (decided by looking at the aligned
# faces). Used by measure.sh (CNN) and scripts/train-models.sh (HOG).
# Usage: tools/face-descriptor-eval/align.sh DEMO_FOLDER BUILD_DIR FACES_FOLDER
#   DEMO_FOLDER: the demo/ folder of the unpacked @vladmandic/face-api 1.7.15;
#   BUILD_DIR holds the built align-faces.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DEMO="$1"
BUILD="$2"
FACES="$3"
OPENCV_DATA=/usr/share/doc/opencv-doc/examples/data
rm -rf "$FACES"
SOURCES=()
for i in 1 2 3 4 5 6; do SOURCES+=("sample$i=$DEMO/sample$i.jpg"); done
SOURCES+=("messi=$OPENCV_DATA/messi5.jpg" "megamind=$OPENCV_DATA/Megamind.avi#$(seq -s, 0 6 270)")
KYT_LOG_LEVEL=none "$BUILD/tools/face-descriptor-eval/align-faces" "$ROOT/data" \
  "$ROOT/tools/models/face_landmark_68/model.json" \
  /usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml "$FACES" "${SOURCES[@]}"
cp "$ROOT/tools/face-descriptor-eval/identities.txt" "$FACES/identities.txt"
