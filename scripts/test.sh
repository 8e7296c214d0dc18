#!/usr/bin/env bash
# Sets everything up, builds and runs all tests: the plain host build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer build and
# the unit's armhf cross-build, whose tests run under qemu-arm. The host and armhf
# builds are then packaged and the packaged daemon started on a demo unit.
# Any failing test or sanitizer report fails the run. The soak runs in the host
# build only (TELVOR_SOAK_SECONDS sets its length, 60 s by default).
#
# Last, every fuzz target runs for 30 s (TELVOR_FUZZ_SECONDS) on its seeds and kept
# crash inputs.
#
#   scripts/test.sh              all four builds and the fuzz run
#   scripts/test.sh default asan only the builds named (default, asan, tsan, armhf)
#
# Each build is the CMake workflow preset of its name (cmake --workflow --preset
# asan configures, builds and runs the tests); builds and tests use every core.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. ./scripts/lib.sh
./scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan armhf)
for preset in "${presets[@]}"; do
  case "$preset" in default|asan|tsan|armhf) ;; *) die 1 "unknown build '$preset'" ;; esac
done
# A preset cannot count the cores: the build and the tests take their parallelism
# from the environment.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

for preset in "${presets[@]}"; do
  # The workflow preset of the same name: configure, build, tests.
  echo "=== $preset: configure, build and tests"
  cmake --workflow --preset "$preset"
  case "$preset" in
    default) ./scripts/package-check.sh build ;;
    armhf) ./scripts/package-check.sh build-armhf ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "=== fuzz: every target for ${TELVOR_FUZZ_SECONDS:-30} s"
  ./scripts/fuzz.sh --time "${TELVOR_FUZZ_SECONDS:-30}"
  presets+=(fuzz)
fi
echo "=== all tests passed (${presets[*]})"
