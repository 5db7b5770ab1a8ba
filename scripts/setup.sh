#!/usr/bin/env bash
# Installs the build and runtime dependencies from Debian's packages (idempotent).
set -euo pipefail
PKGS=(build-essential cmake pkg-config
      libopencv-dev opencv-data opencv-doc
      libtbb-dev libvlfeat-dev libpugixml-dev libeigen3-dev nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libdlib-dev libdlib-data libfaiss-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Model files that Debian ships in the format the detectors read.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
copy_data() {
  if [ -f "$1" ] && ! cmp -s "$1" "$ROOT/data/$2"; then cp "$1" "$ROOT/data/$2"; fi
}
copy_data /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml face.xml
copy_data /usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml klbp_face.xml
