#!/usr/bin/env bash
# Sets everything up, builds and runs all tests: the plain host build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build and the ThreadSanitizer build.
# Any failing test or sanitizer report fails the run.
#
#   scripts/test.sh              all three builds
#   scripts/test.sh default asan only the builds named (default, asan, tsan)
set -euo pipefail

die() { echo "test: $*" >&2; exit 1; }

cd "$(dirname "$0")/.."
./scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
jobs=$(nproc)

for preset in "${presets[@]}"; do
  case "$preset" in default|asan|tsan) ;; *) die "unknown build '$preset'" ;; esac
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
echo "=== all tests passed (${presets[*]})"
