#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: an optimised build, a build
# under AddressSanitizer and UndefinedBehaviorSanitizer, the stress tests
# under ThreadSanitizer, and a host project that links the installed SDK.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OVRIN_BUILD_ROOT:-$ROOT/build}"
JOBS="${OVRIN_JOBS:-$(nproc)}"
export KYT_LOG_LEVEL="${KYT_LOG_LEVEL:-none}"
bash "$ROOT/scripts/setup.sh"

step() { echo; echo "=== $* ==="; }

step "optimised build"
bash "$ROOT/scripts/build.sh" "$BUILD/release"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
bash "$ROOT/scripts/build.sh" "$BUILD/asan" -DOVRIN_SANITIZE=address,undefined -DOVRIN_BUILD_SAMPLES=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$BUILD/asan" --output-on-failure -j "$JOBS"

step "ThreadSanitizer (stress tests)"
bash "$ROOT/scripts/build.sh" "$BUILD/tsan" -DOVRIN_SANITIZE=thread -DOVRIN_BUILD_SAMPLES=OFF
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$BUILD/tsan" --output-on-failure -j "$JOBS" -L stress

step "installed package used by a host project"
rm -rf "$BUILD/install" "$BUILD/consumer"
cmake --install "$BUILD/release" --prefix "$BUILD/install" >/dev/null
# The models go with their notices and their provenance.
for f in model-files.md NOTICE-trained-models.txt LICENSE-face-api.txt LICENSE-dlib.txt; do
  [ -f "$BUILD/install/share/ovrin/data/$f" ] || { echo "the installed data folder lacks $f" >&2; exit 1; }
done
cmake -S "$ROOT/tests/install" -B "$BUILD/consumer" -DCMAKE_PREFIX_PATH="$BUILD/install" >/dev/null
cmake --build "$BUILD/consumer" -j "$JOBS" >/dev/null
LD_LIBRARY_PATH="$BUILD/install/lib:$BUILD/install/lib/x86_64-linux-gnu" "$BUILD/consumer/consumer"

# The optimised run comes last so that its summary closes the output.
step "optimised build: the whole suite"
ctest --test-dir "$BUILD/release" --output-on-failure -j "$JOBS"
