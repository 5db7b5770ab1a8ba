#!/usr/bin/env bash
# Fetches the npm package @vladmandic/face-api 1.7.15 (MIT) into a cache
# folder, checks the tarball's sha512 against the registry's recorded
# integrity and prints the tarball's path. A cached tarball is checked
# again on every call; one that does not match is removed and refused.
# Usage: scripts/fetch-faceapi.sh [CACHE_DIR]   (default build/faceapi-package)
# Exit status: 0 with the path on stdout; 2 when npm is not installed;
# 1 when fetching fails or the tarball is not the recorded one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PACKAGE="@vladmandic/face-api@1.7.15"
INTEGRITY="sha512-WDMmK3CfNLo8jylWqMoQgf4nIst3M0fzx1dnac96wv/dvMTN4DxC/Pq1DGtduDk1lktCamQ3MIDXFnvrdHTXDw=="
TARBALL_NAME="vladmandic-face-api-1.7.15.tgz"
CACHE="${1:-$ROOT/build/faceapi-package}"

integrity_of() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

mkdir -p "$CACHE"
TARBALL="$CACHE/$TARBALL_NAME"
if [[ ! -f "$TARBALL" ]]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is not installed: cannot fetch $PACKAGE" >&2
    exit 2
  fi
  # Packed into a scratch folder first: an interrupted fetch leaves no
  # half-written tarball in the cache.
  SCRATCH="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
  trap 'rm -rf "$SCRATCH"' EXIT
  if ! (cd "$SCRATCH" && npm pack "$PACKAGE" --silent >/dev/null 2>&1) || [[ ! -f "$SCRATCH/$TARBALL_NAME" ]]; then
    echo "npm pack $PACKAGE failed (no network or registry?)" >&2
    exit 1
  fi
  mv "$SCRATCH/$TARBALL_NAME" "$TARBALL"
fi
ACTUAL="$(integrity_of "$TARBALL")"
if [[ "$ACTUAL" != "$INTEGRITY" ]]; then
  rm -f "$TARBALL"
  echo "integrity mismatch for $PACKAGE: $ACTUAL (tarball removed, refused)" >&2
  exit 1
fi
echo "$TARBALL"
