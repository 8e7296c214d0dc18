#!/bin/bash
# Builds the daemon and its benchmarks (RelWithDebInfo, in build-bench/), runs every
# benchmark and load tool, and prints one short table: benchmark, figure, goal,
# ok/short. With --write-doc the generated part of docs/performance.md is rewritten
# from the same figures.
#
#   scripts/bench.sh [--write-doc] [--repetitions N] [--build-dir DIR] [--quick]
#
#   --write-doc       replace the figures in docs/performance.md, and the goals'
#                     rows in the README's Performance section
#   --repetitions N   repetitions of every Google Benchmark run (default 3; the
#                     figures are their medians); the data server's (in the
#                     process and through the daemon) run 3 N, interleaved in
#                     random order with their bare twins, and are judged on the
#                     fastest of each
#   --build-dir DIR   build folder (default build-bench/ in the source tree)
#   --quick           shorter memory, CPU and silent-client samples (for trying
#                     the script out)
#
# Results (JSON and text) go to DIR/results/; the fixture units of the history
# benchmarks are kept in DIR/fixtures/ and built only once. Every step has a time
# limit, so the script ends by itself: about 8 to 10 minutes on the development
# machine, plus the build (a few minutes from scratch) and, on the first run, about
# 40 s to build the fixture units of a million rows.
set -euo pipefail

TOP="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$TOP/build-bench"
REPS=3
WRITE_DOC=0
QUICK=0
while [ $# -gt 0 ]; do
  case "$1" in
    --write-doc) WRITE_DOC=1 ;;
    --repetitions) REPS="$2"; shift ;;
    --build-dir) BUILD="$(realpath -m "$2")"; shift ;;
    --quick) QUICK=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

START=$(date +%s)
RESULTS="$BUILD/results"
BIN="$BUILD/bin"

echo "== build ($BUILD, RelWithDebInfo)"
cmake --preset bench -B "$BUILD" >/dev/null
timeout 1800 cmake --build "$BUILD" -j2 --target benchmarks >"$BUILD/bench-build.log" 2>&1 || { tail -30 "$BUILD/bench-build.log"; echo "build failed" >&2; exit 1; }

rm -rf "$RESULTS"
mkdir -p "$RESULTS" "$BUILD/fixtures"
: >"$RESULTS/load.txt"
# Each step's name, the load average (1 min) as it begins, and the seconds since the start.
load() { echo "$1 $(cut -d' ' -f1 /proc/loadavg) $(( $(date +%s) - START ))" >>"$RESULTS/load.txt"; }

BENCH_ARGS=(--benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true)
status=0
step() {  # step NAME SECONDS COMMAND...: runs it with a time limit, goes on when it fails
  local name="$1" limit="$2"
  shift 2
  echo "== $name"
  load "$name"
  if ! timeout --kill-after=10 "$limit" "$@"; then
    echo "!! $name failed or ran out of time ($limit s)" >&2
    status=1
  fi
}

# Which of the keys the benchmarks set this daemon reads: `telvor --check` names a
# key it does not read, and a row measured with such a key measures the default.
KEYS_DIR="$(mktemp -d)"
printf '[App]\ncount=2\ntrace=events\n[T0]\ntype=ModbusDat0\nip=127.0.0.1\nport=1502\npace=0\n[T1]\ntype=ModbusNet\nip=127.0.0.1\nport=1503\ndevice=/dev/null\nbaud=9600\ntimeout=500\ngap=1000\n' >"$KEYS_DIR/Telvor.ini"
(cd "$KEYS_DIR" && "$BIN/telvor" --check >"$RESULTS/keys.txt" 2>&1) || true
rm -rf "$KEYS_DIR"

step tracelog 300 "$BIN/TraceLogBench" "${BENCH_ARGS[@]}" --benchmark_out="$RESULTS/tracelog.json"
# Each request against its bare statements: many short repetitions of both, in random
# order, so that a passing load of the machine weighs on both alike; the fastest of
# each is compared (other work on the machine only ever adds time).
step dataserver 1200 env TELVOR_BENCH_FIXTURES="$BUILD/fixtures" "$BIN/DataServerBench" \
  --benchmark_repetitions=$((REPS * 3)) --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$RESULTS/dataserver.json"
# The same requests through the real daemon over TCP: the daemon's CPU per request
# against the bare statements' CPU, interleaved in random order as above.
step daemon 900 env TELVOR_BENCH_FIXTURES="$BUILD/fixtures" "$BIN/DaemonBench" \
  --benchmark_repetitions=$((REPS * 3)) --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$RESULTS/daemon.json"
step pipeline 600 "$BIN/PipelineBench" "${BENCH_ARGS[@]}" --benchmark_out="$RESULTS/pipeline.json"
# A TLS channel's handshake, full and resumed (server side CPU, ECDSA P-256 and
# RSA-2048), with the library's own defaults: an openssl.cnf of the machine may
# choose other groups than a unit's stock one would.
step tlshandshake 120 env OPENSSL_CONF=/dev/null "$BIN/TlsHandshakeBench" "${BENCH_ARGS[@]}" \
  --benchmark_out="$RESULTS/tls_handshake.json"
# The daemon in both modes and both trace levels beside libmodbus's and pymodbus's
# servers on the same requests (CPU per request, requests a second one at a time).
step compare 900 "$BIN/PeerCompare" --json "$RESULTS/compare.json"
echo "== gateway"
load gateway
timeout --kill-after=10 300 "$BIN/GatewayLatency" 50 | tee "$RESULTS/gateway.txt" || status=1
echo "== gateway line"
load gatewayline
timeout --kill-after=10 600 "$BIN/GatewayLineBench" | tee "$RESULTS/gateway_line.txt" || status=1
# A poll while another master floods the channel, against the same poll alone.
echo "== gateway flood"
load gatewayflood
timeout --kill-after=10 300 "$BIN/GatewayFloodBench" | tee "$RESULTS/gateway_flood.txt" || status=1
if [ "$QUICK" = 1 ]; then
  MEM_ARGS=(--idle 1 --serve 2 --cpu-seconds 2)
else
  MEM_ARGS=(--idle 2 --serve 3 --cpu-seconds 5)
fi
step channels 900 python3 "$TOP/bench/channel_memory.py" --daemon "$BIN/telvor" "${MEM_ARGS[@]}" \
  --json "$RESULTS/channels.json"
# 32 silent clients on one channel: the daemon's CPU while it holds them.
IDLE_ARGS=()
[ "$QUICK" = 1 ] && IDLE_ARGS=(--seconds 2)
step idleclients 600 python3 "$TOP/bench/idle_clients.py" --daemon "$BIN/telvor" "${IDLE_ARGS[@]}" \
  --json "$RESULTS/idle_clients.json"
load end

# The machine the figures came from.
ELAPSED=$(( $(date +%s) - START ))
python3 "$TOP/bench/machine_info.py" "$RESULTS/machine.json" "$BUILD" "$TOP" "$ELAPSED"

echo
ARGS=("$RESULTS")
[ "$WRITE_DOC" = 1 ] && ARGS+=(--write-doc "$TOP/docs/performance.md" --write-readme "$TOP/README.md")
python3 "$TOP/bench/summarize.py" "${ARGS[@]}" || status=1
echo "(took $(( ($(date +%s) - START) / 60 )) min $(( ($(date +%s) - START) % 60 )) s; results in $RESULTS)"
exit $status
