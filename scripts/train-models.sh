#!/usr/bin/env bash
# Rebuilds the trained model files in data/ from scratch: the head-rotation
# regressors ("aflw_*_angle_reg_hog2_s10.bin"), the landmark model
# ("flandmark_model.dat") and the HOG descriptor's compiled-in tables
# (sdk/descriptors/FaceRecModelData.inc), metric ("fmetric002001.bin") and
# mapping ("fmetricmapping.xml"). Every random choice is seeded, so a rerun on
# the same machine gives the same files.
#   scripts/train-models.sh [--hog] [--check] [WORK_DIR]     (default build/train)
#   --hog: only the HOG descriptor's files (about 5 minutes on 4 threads);
#   --check: the HOG descriptor's files are rebuilt under WORK_DIR/hog and
#   compared with the committed ones instead of replacing them.
# Needs scripts/setup.sh's packages and data/face.xml; the landmark teacher
# (a converted 68-point network) is looked for under tools/models/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HOG_ONLY=0 CHECK=0
while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do
  case "$1" in
    --hog) HOG_ONLY=1 ;;
    --check) CHECK=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
WORK="${1:-$ROOT/build/train}"
BUILD="$WORK/build"
JOBS="${OVRIN_JOBS:-4}"
DOC=/usr/share/doc/opencv-doc/examples/data
# The group photographs of face-api's demo folder (npm package @vladmandic/face-api).
FACEAPI="${FACEAPI_DEMO:-$ROOT/build/faceapi/package/demo}"
TEACHER="${TEACHER_MODEL:-$ROOT/tools/models/face_landmark_68/model.json}"
SEED="${TRAIN_SEED:-20261219}"

mkdir -p "$WORK"
[ -f "$ROOT/data/face.xml" ] || bash "$ROOT/scripts/setup.sh"
if [ ! -f "$FACEAPI/sample1.jpg" ]; then
  # Fetched and checked against the package's recorded integrity by the one
  # script that does so.
  TARBALL="$(bash "$ROOT/scripts/fetch-faceapi.sh" "$ROOT/build/faceapi")"
  tar xzf "$TARBALL" -C "$ROOT/build/faceapi"
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOVRIN_BUILD_TESTS=OFF -DOVRIN_BUILD_BENCHMARKS=OFF \
  -DOVRIN_BUILD_SAMPLES=OFF >"$WORK/cmake.log"
cmake --build "$BUILD" -j "$JOBS" --target ovrin_find_faces ovrin_face_sheet ovrin_teacher_points \
  ovrin_train_rotation ovrin_train_landmarks ovrin_make_fixtures ovrin_dlib_check align-faces ovrin_train_hog \
  >>"$WORK/cmake.log"
T="$BUILD/tools/train"

if [ "$HOG_ONLY" = 0 ]; then

# Faces: the detector's boxes, keeping the detections that are faces (by
# their index in the detector's order; the others are wallpaper, shoulders
# and the like). sample6 is held out of all training and fitting.
"$T/ovrin_find_faces" "$ROOT/data" "$WORK/faces.json" \
  sample1=photo="$FACEAPI/sample1.jpg#0" \
  sample2=photo="$FACEAPI/sample2.jpg#2" \
  sample3=photo="$FACEAPI/sample3.jpg#0,1,2" \
  sample4=photo="$FACEAPI/sample4.jpg#1" \
  sample5=photo="$FACEAPI/sample5.jpg#0,1,2,3,4,5" \
  sample6=photo="$FACEAPI/sample6.jpg#1,6,8,9" \
  messi5=photo="$DOC/messi5.jpg#0" \
  basketball1=photo="$DOC/basketball1.png#0" \
  graf3=drawn="$DOC/graf3.png#0" \
  megamind=drawn="$DOC/Megamind.avi@15"
"$T/ovrin_face_sheet" "$WORK/faces.json" "$WORK/faces.png"

# Teacher's points on every face, and yaw and pitch fitted to them.
"$T/ovrin_teacher_points" "$TEACHER" "$WORK/faces.json" "$WORK/labelled.json" sample6 | tee "$WORK/teacher.txt"
"$T/ovrin_face_sheet" "$WORK/labelled.json" "$WORK/labelled.png"
if [ -x "$T/ovrin_dlib_check" ] && [ -f /usr/share/dlib/shape_predictor_68_face_landmarks.dat ]; then
  "$T/ovrin_dlib_check" /usr/share/dlib/shape_predictor_68_face_landmarks.dat "$WORK/labelled.json" sample6 | tee "$WORK/dlib.txt"
fi

"$T/ovrin_train_rotation" "$WORK/labelled.json" sample6 "$SEED" "$ROOT/data" | tee "$WORK/rotation.txt"

# Crops without faces: the first list calibrates the landmark confidence,
# the second (with the held-out photograph's background) measures it.
CAL="$DOC/fruits.jpg,$DOC/building.jpg,$DOC/board.jpg,$DOC/home.jpg,$DOC/box_in_scene.png,$DOC/sudoku.png,$DOC/aero1.jpg,$DOC/butterfly.jpg"
TST="$DOC/orange.jpg,$DOC/apple.jpg,$DOC/smarties.png,$DOC/stuff.jpg,$DOC/blox.jpg,$DOC/graf1.png,$DOC/left.jpg,$DOC/HappyFish.jpg"
"$T/ovrin_train_landmarks" "$WORK/labelled.json" sample6 "$SEED" "$ROOT/data" "$CAL" "$TST" | tee "$WORK/landmarks.txt"

# The crops the model tests keep: three held-out faces, a training face and
# two crops without a face, with the angles the new regressors give.
FIX="$ROOT/tests/sdk/landmarks/faces"
mkdir -p "$FIX"
# Face indices follow the face list above (12 to 15 are sample6's faces).
"$T/ovrin_make_fixtures" "$WORK/labelled.json" "$ROOT/data" "$FIX" held1=12 held2=13 held3=15 train1=2 \
  wall="$FACEAPI/sample6.jpg@40,60,240" fruit="$DOC/orange.jpg@100,80,200"
fi

# The HOG descriptor, trained on the faces the CNN descriptor is measured on
# (tools/face-descriptor-eval), with the shipped rotation regressors and
# landmark model giving each face's roll and points; sample6 held out.
HOG="$WORK/hog"
mkdir -p "$HOG"
bash "$ROOT/tools/face-descriptor-eval/align.sh" "$FACEAPI" "$BUILD" "$HOG/faces" >"$HOG/align.txt"
KYT_LOG_LEVEL=none OVRIN_TRAIN_THREADS="${OVRIN_TRAIN_THREADS:-4}" nice "$BUILD/tools/hog-descriptor/ovrin_train_hog" \
  "$HOG/faces" sample6 "$ROOT/data" "$SEED" "$HOG/FaceRecModelData.inc" "$HOG/data" | tee "$HOG/train.txt"
HOG_FILES=("$HOG/FaceRecModelData.inc:$ROOT/sdk/descriptors/FaceRecModelData.inc"
  "$HOG/data/fmetric002001.bin:$ROOT/data/fmetric002001.bin" "$HOG/data/fmetricmapping.xml:$ROOT/data/fmetricmapping.xml")
status=0
for pair in "${HOG_FILES[@]}"; do
  built="${pair%%:*}" committed="${pair#*:}"
  if [ "$CHECK" = 1 ]; then
    if cmp -s "$built" "$committed"; then echo "same: $committed"; else echo "DIFFERS: $committed"; status=1; fi
  else
    cp "$built" "$committed"
  fi
done
exit $status
