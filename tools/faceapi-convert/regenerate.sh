#!/usr/bin/env bash
# Regenerates the networks converted from @vladmandic/face-api 1.7.15 (MIT)
# and the complex attribute network composed from two of them,
# byte for byte: fetches the package from the npm registry, checks its
# sha512 against the registry's recorded integrity, unpacks it and runs the
# converter on its weights manifests.
# Usage: tools/faceapi-convert/regenerate.sh [--check] [BUILD_DIR]
#   --check   convert into a scratch folder and compare with the committed
#             files instead of overwriting them
#   BUILD_DIR a configured build tree (default build/release); the converter
#             is built there
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
PACKAGE="@vladmandic/face-api@1.7.15"

CHECK=0
if [[ "${1:-}" == "--check" ]]; then CHECK=1; shift; fi
BUILD="${1:-$ROOT/build/release}"
cmake --build "$BUILD" --target faceapi-convert -j "${OVRIN_JOBS:-4}" >/dev/null
CONVERT="$BUILD/tools/faceapi-convert/faceapi-convert"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
# Fetched (or taken from the cache) and checked against the recorded
# integrity by the one script that does so.
TARBALL="$("$ROOT/scripts/fetch-faceapi.sh")"
tar -xzf "$TARBALL" -C "$WORK"
MODEL="$WORK/package/model"

# network, manifest, destination folder, converter options. The shipped
# recognition network gives ReLU(e), ReLU(-e): the CNN descriptor extractor
# quantises to unsigned bytes.
NETWORKS=(
  "recognition face_recognition_model data/model_facepart0_resnet18_tesselv3 --split-signs"
  "landmark68 face_landmark_68_model tools/models/face_landmark_68"
  "expression face_expression_model tools/models/face_expression"
  "agegender age_gender_model tools/models/age_gender"
)
OUT="$ROOT"
[[ $CHECK == 1 ]] && OUT="$WORK/out"
for entry in "${NETWORKS[@]}"; do
  read -r network manifest folder options <<<"$entry"
  # shellcheck disable=SC2086
  "$CONVERT" "$network" "$MODEL/$manifest-weights_manifest.json" "$OUT/$folder" $options >/dev/null
done
# The complex attribute estimator's network: age-gender and expression
# composed on the estimator's own input.
COMPLEX=data/model_complex_attributes
"$CONVERT" complex "$MODEL/age_gender_model-weights_manifest.json" \
  "$MODEL/face_expression_model-weights_manifest.json" "$OUT/$COMPLEX" >/dev/null
mkdir -p "$OUT/data" "$OUT/tools/models"
# The package's own licence inside the notice file, which also carries the
# earlier face-api.js project's notice (the origin of the weights).
licence() { sed -e "/^@PACKAGE_LICENSE@$/{r $WORK/package/LICENSE" -e 'd}' "$ROOT/tools/faceapi-convert/LICENSE-face-api.in"; }
licence >"$OUT/data/LICENSE-face-api.txt"
licence >"$OUT/tools/models/LICENSE-face-api.txt"

if [[ $CHECK == 1 ]]; then
  status=0
  for entry in "${NETWORKS[@]}" "complex - $COMPLEX"; do
    read -r network manifest folder options <<<"$entry"
    for file in model.json model.weights; do
      cmp -s "$OUT/$folder/$file" "$ROOT/$folder/$file" || { echo "differs: $folder/$file" >&2; status=1; }
    done
  done
  cmp -s "$OUT/data/LICENSE-face-api.txt" "$ROOT/data/LICENSE-face-api.txt" || { echo "differs: licence" >&2; status=1; }
  [[ $status == 0 ]] && echo "all converted files match"
  exit $status
fi
echo "converted $PACKAGE into data/ and tools/models/"
