#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a bounded time on a copy of its seed corpus and
# its kept crash inputs. Fails on any crash, time-out, leak, out-of-memory or
# sanitizer report; prints each target's executions and coverage.
#
#   scripts/fuzz.sh                      every target, 30 s each (CI)
#   scripts/fuzz.sh --time 600 data_server gateway_line
#   scripts/fuzz.sh --grow time_text     new inputs go into fuzz/corpus/<target>/
#
# Options:
#   --time N       seconds of fuzzing per target (default 30)
#   --grow         let the runs add their new inputs to the committed seed corpus
#                  (the default is a scratch copy that is thrown away)
#   --jobs N       build jobs (default: the number of cores)
#   --no-build     run what build-fuzz/ holds
#   --list         print the target names and exit
#
# A failing input is copied to build-fuzz/findings/<target>/ and printed in hex.
# To keep it as a regression test, add it to fuzz/regressions/<target>/; the
# ordinary test builds then run it as test fuzz_regress_<target>.
#
# The targets and their largest inputs are listed in fuzz/targets.txt; the build is
# the CMake preset "fuzz". Needs clang-14, libclang-rt-14-dev (libFuzzer and the
# sanitizer runtimes) and llvm-14 (llvm-symbolizer, for stack traces): scripts/setup.sh
# installs what is missing.
set -euo pipefail

cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. ./scripts/lib.sh
root=$PWD
build=$root/build-fuzz

# The targets and their largest inputs, from the list the build reads too.
all_targets=()
declare -A max_len=()
while read -r name _ len _; do
  case "$name" in ''|'#'*) continue ;; esac
  all_targets+=("$name")
  max_len[$name]=$len
done <"$root/fuzz/targets.txt"
[ ${#all_targets[@]} -gt 0 ] || die 2 "no targets in fuzz/targets.txt"

seconds=30
grow=0
build_it=1
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) [ $# -ge 2 ] || die 2 "--time needs a number"; seconds=$2; shift 2 ;;
    --grow) grow=1; shift ;;
    --jobs) [ $# -ge 2 ] || die 2 "--jobs needs a number"; jobs=$2; shift 2 ;;
    --no-build) build_it=0; shift ;;
    --list) printf '%s\n' "${all_targets[@]}"; exit 0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) die 2 "unknown option $1" ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || die 2 "--time must be a positive number of seconds"
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || die 2 "unknown target '$t' (targets: ${all_targets[*]})"
done

# --- Tools (clang, libFuzzer, the symbolizer) and the build.
if [ "$build_it" -eq 1 ]; then
  ./scripts/setup.sh host
  echo "=== fuzz: configure and build ($build)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
fi

# --- Runs.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

work=$(mktemp -d /tmp/telvor-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The targets' own scratch directories go under the run's folder too.
export TMPDIR=$work

failed=()
summary=()
for t in "${targets[@]}"; do
  exe=$build/bin/fuzz_$t
  [ -x "$exe" ] || die 2 "$exe is missing (build first)"
  seeds=$root/fuzz/corpus/$t
  kept=$root/fuzz/regressions/$t
  mkdir -p "$work/$t/artifacts"
  if [ "$grow" -eq 1 ]; then
    corpus=$seeds
  else
    corpus=$work/$t/corpus
    mkdir -p "$corpus"
    cp -p "$seeds"/* "$corpus"/ 2>/dev/null || true
  fi
  dirs=("$corpus")
  [ -d "$kept" ] && dirs+=("$kept")
  log=$work/$t/fuzz.log
  echo "=== fuzz: $t for ${seconds}s"
  # The corpus directories come last and absolute: every seed and every kept
  # crash input runs first, then the mutations.
  set +e
  "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
         -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  stats=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stats")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$stats")
  report=$(grep -E -m 1 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|==FUZZ CHECK FAILED==|SUMMARY: ' "$log" || true)
  line=$(printf '%-16s execs %-10s cov %-6s ft %-7s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}")
  if [ "$rc" -ne 0 ] || [ -n "$report" ]; then
    failed+=("$t")
    summary+=("$line FAILED")
    echo "--- fuzz: $t failed (exit $rc): ${report:-see the log}"
    grep -v -E '^#[0-9]+ ' "$log" | tail -n 60
    findings=$build/findings/$t
    mkdir -p "$findings"
    for a in "$work/$t/artifacts"/*; do
      [ -f "$a" ] || continue
      cp "$a" "$findings/"
      echo "--- input kept as $findings/$(basename "$a") ($(stat -c %s "$a") bytes):"
      od -An -tx1 -v "$a" | head -n 40
    done
  else
    summary+=("$line ok")
  fi
done

echo "=== fuzz: ${seconds}s per target"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran without a fault"
