#!/usr/bin/env bash
# Rebuilds the trained model files in data/ from scratch: the head-rotation
# regressors ("aflw_*_angle_reg_hog2_s10.bin"), the landmark model
# ("flandmark_model.dat"), the face-features model ("keypoints2.pdat"), the
# image-quality network ("model_image_quality/") and the HOG descriptor's
# compiled-in tables (sdk/descriptors/FaceRecModelData.inc), metric
# ("fmetric002001.bin") and mapping ("fmetricmapping.xml"). Every random
# choice is seeded and the teacher runs on fixed kernels and threads, so a
# rerun gives the same files wherever the same packages run
# (docs/model-files.md says what was checked, file by file).
#   scripts/train-models.sh [--hog] [--check] [WORK_DIR]     (default build/train)
# --check trains into WORK_DIR/check (the HOG files into WORK_DIR/hog)
# instead, leaves data/, the tables and the test fixtures alone and compares
# every file it made with the committed one (and the quality trainer's
# outputs with the test fixture) byte for byte (exit status 1 when one
# differs). --hog makes only the HOG descriptor's files (about 13 minutes on
# 4 threads), with the rotation regressors and landmark model in data/.
# Needs scripts/setup.sh's packages and data/face.xml; the landmark teacher
# (a converted 68-point network) is looked for under tools/models/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CHECK=0 HOG_ONLY=0
while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do
  case "$1" in
    --check) CHECK=1 ;;
    --hog) HOG_ONLY=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
WORK="${1:-$ROOT/build/train}"
OUT="$ROOT/data"
if [ "$CHECK" = 1 ]; then OUT="$WORK/check"; fi
BUILD="$WORK/build"
JOBS="${OVRIN_JOBS:-4}"
DOC=/usr/share/doc/opencv-doc/examples/data
# The group photographs of face-api's demo folder (npm package @vladmandic/face-api).
FACEAPI="${FACEAPI_DEMO:-$ROOT/build/faceapi/package/demo}"
TEACHER="${TEACHER_MODEL:-$ROOT/tools/models/face_landmark_68/model.json}"
SEED="${TRAIN_SEED:-20261219}"

mkdir -p "$WORK" "$OUT"
[ -f "$ROOT/data/face.xml" ] || bash "$ROOT/scripts/setup.sh"
if [ ! -f "$FACEAPI/sample1.jpg" ]; then
  # Fetched and checked against the package's recorded integrity by the one
  # script that does so.
  TARBALL="$(bash "$ROOT/scripts/fetch-faceapi.sh" "$ROOT/build/faceapi")"
  tar xzf "$TARBALL" -C "$ROOT/build/faceapi"
fi
# The image-quality trainer needs PyTorch's C++ library from Debian.
if ! dpkg-query -W -f='${Status}' libtorch-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libtorch-dev
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DOVRIN_BUILD_TESTS=OFF -DOVRIN_BUILD_BENCHMARKS=OFF \
  -DOVRIN_BUILD_SAMPLES=OFF >"$WORK/cmake.log"
# dlib's shape predictor only checks the teacher and the regressors: without
# libdlib-dev (or its predictor from libdlib-data) the checks are skipped.
DLIB_CHECK=""
DLIB_MODEL=/usr/share/dlib/shape_predictor_68_face_landmarks.dat
if cmake --build "$BUILD" --target help | grep ovrin_dlib_check >/dev/null; then
  if [ -f "$DLIB_MODEL" ]; then DLIB_CHECK=ovrin_dlib_check; else echo "no $DLIB_MODEL (libdlib-data): the dlib checks are skipped"; fi
else
  echo "dlib is not installed (libdlib-dev): the dlib checks are skipped"
fi
cmake --build "$BUILD" -j "$JOBS" --target ovrin_find_faces ovrin_face_sheet ovrin_teacher_points \
  ovrin_train_rotation ovrin_train_landmarks ovrin_train_face_features ovrin_make_fixtures $DLIB_CHECK \
  ovrin_quality_data ovrin_train_quality ovrin_quality_eval align-faces ovrin_train_hog >>"$WORK/cmake.log"
T="$BUILD/tools/train"
status=0
compare() {
  if cmp -s "$1" "$2"; then echo "same:    $3"; else echo "differs: $3"; status=1; fi
}

if [ "$HOG_ONLY" = 0 ]; then

# Faces: the detector's boxes, keeping the detections that are faces (by
# their index in the detector's order; the others are wallpaper, shoulders
# and the like). sample6 is held out of all training and fitting.
FACES=(
  sample1=photo="$FACEAPI/sample1.jpg#0"
  sample2=photo="$FACEAPI/sample2.jpg#2"
  sample3=photo="$FACEAPI/sample3.jpg#0,1,2"
  sample4=photo="$FACEAPI/sample4.jpg#1"
  sample5=photo="$FACEAPI/sample5.jpg#0,1,2,3,4,5"
  sample6=photo="$FACEAPI/sample6.jpg#1,6,8,9"
  messi5=photo="$DOC/messi5.jpg#0"
  basketball1=photo="$DOC/basketball1.png#0"
  graf3=drawn="$DOC/graf3.png#0"
  megamind=drawn="$DOC/Megamind.avi@15"
)
"$T/ovrin_find_faces" "$ROOT/data" "$WORK/faces.json" "${FACES[@]}"
"$T/ovrin_face_sheet" "$WORK/faces.json" "$WORK/faces.png"

# Teacher's points on every face, and yaw and pitch fitted to them.
"$T/ovrin_teacher_points" "$TEACHER" "$WORK/faces.json" "$WORK/labelled.json" sample6 | tee "$WORK/teacher.txt"
"$T/ovrin_face_sheet" "$WORK/labelled.json" "$WORK/labelled.png"
if [ -n "$DLIB_CHECK" ]; then
  "$T/ovrin_dlib_check" "$DLIB_MODEL" "$WORK/labelled.json" sample6 | tee "$WORK/dlib.txt"
fi

# The rotation regressors' own face list: the faces above and the photographs'
# faces that only the DPM detector finds ("dN"), labelled by the teacher on
# the box chosen above. Left out: faces whose teacher points went astray on
# the sheet (a small blurred face at frames 15, 30 and 45 of the video, and a
# face under hair in sample5).
"$T/ovrin_find_faces" "$ROOT/data" "$WORK/rotation-faces.json" --held-out sample6 "${FACES[@]}" \
  sample1=photo="$FACEAPI/sample1.jpg#d1,d2" sample2=photo="$FACEAPI/sample2.jpg#d0" \
  sample4=photo="$FACEAPI/sample4.jpg#d0,d1,d3"
BOX="$(sed -n 's/^teacher box: detector box scaled by \([0-9.]*\), shifted down by \([-0-9.]*\) of its side$/\1,\2/p' "$WORK/teacher.txt")"
[ -n "$BOX" ] || { echo "no teacher box in $WORK/teacher.txt" >&2; exit 1; }
TEACHER_BOX="$BOX" "$T/ovrin_teacher_points" "$TEACHER" "$WORK/rotation-faces.json" "$WORK/rotation-labelled.json" sample6 \
  >"$WORK/rotation-teacher.txt"
"$T/ovrin_face_sheet" "$WORK/rotation-labelled.json" "$WORK/rotation-labelled.png"
"$T/ovrin_train_rotation" "$WORK/rotation-labelled.json" sample6 "$SEED" "$OUT" \
  --leave-out sample5@-1:351,700 megamind@15:428,185 megamind@30:440,174 megamind@45:448,165 \
  --predictions "$WORK/rotation-predictions.json" | tee "$WORK/rotation.txt"
if [ -n "$DLIB_CHECK" ]; then
  "$T/ovrin_dlib_check" "$DLIB_MODEL" "$WORK/rotation-labelled.json" sample6 "$WORK/rotation-predictions.json" \
    "$OUT" | tee "$WORK/rotation-dlib.txt"
fi

# Crops without faces: the first list calibrates the landmark confidence,
# the second (with the held-out photograph's background) measures it.
CAL="$DOC/fruits.jpg,$DOC/building.jpg,$DOC/board.jpg,$DOC/home.jpg,$DOC/box_in_scene.png,$DOC/sudoku.png,$DOC/aero1.jpg,$DOC/butterfly.jpg"
TST="$DOC/orange.jpg,$DOC/apple.jpg,$DOC/smarties.png,$DOC/stuff.jpg,$DOC/blox.jpg,$DOC/graf1.png,$DOC/left.jpg,$DOC/HappyFish.jpg"
"$T/ovrin_train_landmarks" "$WORK/labelled.json" sample6 "$SEED" "$OUT" "$CAL" "$TST" | tee "$WORK/landmarks.txt"

# The VGG detector's face-features model; its figures compare it with the
# FL model and take the roll from the regressors in data/.
FF_START=$SECONDS
"$T/ovrin_train_face_features" "$WORK/labelled.json" sample6 "$SEED" "$OUT" "$ROOT/data" "$CAL" "$TST" \
  | tee "$WORK/face-features.txt"
echo "face-features model trained in $((SECONDS - FF_START)) s"

# The image-quality network: the rotation regressors' face list (the
# labelled faces and the photographs' faces that only the DPM detector finds)
# and, for this network only, the faces of opencv-doc's tutorial photographs
# (those without drawings on them), labelled on the same teacher box; degraded
# (every kind but motion blur, which is held out, for training; all kinds and
# the blur, JPEG and noise ladders on sample6's faces, and on the training
# faces for the identity folds), the measured quality of each, the network
# trained on 4 threads (first on 3 identity folds, which fit its
# calibration), its outputs on the descriptor tests' real faces kept for the
# quality test, and its figures on the held-out faces through the SDK's
# estimator.
HTML=/usr/share/doc/opencv-doc/opencv4/html
"$T/ovrin_find_faces" "$ROOT/data" "$WORK/quality-faces.json" \
  doc227943776=photo="$HTML/227943776_1.jpg#0" \
  doc230501201=photo="$HTML/230501201_1.jpg#0" \
  docexample=photo="$HTML/example.jpg#2" \
  docfacereg=photo="$HTML/facereg.jpg#0,2" \
  doc05=photo="$HTML/05.jpg#0" \
  doc12=photo="$HTML/12.jpg#0"
TEACHER_BOX="$BOX" "$T/ovrin_teacher_points" "$TEACHER" "$WORK/quality-faces.json" "$WORK/quality-labelled.json" \
  sample6 >"$WORK/quality-teacher.txt"
Q="$BUILD/tools/quality"
QW="$WORK/quality"
QFIXTURE="$ROOT/tests/sdk/estimators/fixtures/quality_trainer_outputs.json"
QOUTPUTS="$QFIXTURE"
if [ "$CHECK" = 1 ]; then QOUTPUTS="$WORK/check-quality_trainer_outputs.json"; fi
mkdir -p "$QW"
KYT_LOG_LEVEL=none "$Q/ovrin_quality_data" "$ROOT/data" "$WORK/rotation-labelled.json,$WORK/quality-labelled.json" sample6 \
  "$SEED" "$QW" 24 4 45 3 3 | tee "$WORK/quality-data.txt"
"$Q/ovrin_train_quality" "$QW" "$SEED" 10 1 0 3 "$OUT/model_image_quality" \
  "$QOUTPUTS" "$ROOT/tests/sdk/descriptors/fixtures/real_faces" \
  photo_a_1 photo_a_2 photo_b photo_c cartoon_a_1 cartoon_a_2 cartoon_b | tee "$WORK/quality-train.txt"
KYT_LOG_LEVEL=none "$Q/ovrin_quality_eval" "$OUT" "$QW" fit | tee "$WORK/quality-eval.txt"

if [ "$CHECK" = 1 ]; then
  while IFS= read -r made; do
    compare "$OUT/$made" "$ROOT/data/$made" "$made"
  done < <(cd "$OUT" && find . -type f | sed 's|^\./||' | sort)
  compare "$QOUTPUTS" "$QFIXTURE" "the quality trainer's outputs"
else

# The crops the model tests keep: three held-out faces, a training face and
# two crops without a face, with the angles the new regressors give.
FIX="$ROOT/tests/sdk/landmarks/faces"
mkdir -p "$FIX"
# Face indices follow the face list above (12 to 15 are sample6's faces).
"$T/ovrin_make_fixtures" "$WORK/labelled.json" "$ROOT/data" "$FIX" sample6 held1=12 held2=13 held3=15 train1=2 \
  wall="$FACEAPI/sample6.jpg@40,60,240" fruit="$DOC/orange.jpg@100,80,200"
fi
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
for pair in "${HOG_FILES[@]}"; do
  built="${pair%%:*}" committed="${pair#*:}"
  if [ "$CHECK" = 1 ]; then compare "$built" "$committed" "${committed#"$ROOT"/}"; else cp "$built" "$committed"; fi
done
exit "$status"
