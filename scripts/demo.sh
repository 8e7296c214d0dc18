#!/usr/bin/env bash
# Sets up, builds and runs the daemon on a demo unit made in a scratch folder by
# scripts/make_unit.py: sensor databases, Telvor.ini with one Modbus data server
# channel ("ModbusDat0") on TCP port 30100, and zqSvr.ini. A real Modbus client
# (mbpoll) then reads the sensor count, the sensor list and one sensor's real-time
# block; the technician's client (build-demo/bin/telvor-query) reads the same and a
# sensor's history, which no standard Modbus tool can. Run from a terminal, the
# daemon then stays in the foreground until Ctrl-C; without a terminal on standard
# input (a script, a CI job) the demo ends after the reads.
#
#   scripts/demo.sh [PORT]
#
# It installs only what the demo needs (scripts/setup.sh demo) and builds only the
# daemon and the client, without tests, in build-demo/ (BUILD_DIR names another
# folder), so that build/ stays as scripts/test.sh configures it.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

port=${1:-30100}
cd "$top"
./scripts/setup.sh demo
build=${BUILD_DIR:-build-demo}
cmake --preset default -B "$build" -DTELVOR_BUILD_TESTS=OFF -DTELVOR_BUILD_QUERY=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target telvor telvor-query
build=$(cd "$build" && pwd)

unit=$(mktemp -d /tmp/telvor-demo-XXXXXX)
cleanup() {
  stop_daemon
  rm -rf "$unit"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

python3 scripts/make_unit.py --root "$unit" --port "$port" >/dev/null

start_daemon "$unit" "$unit/stdout.txt" "$build/bin/telvor"

poll() { mbpoll -m tcp -a 1 -0 -1 -p "$port" "$@" 127.0.0.1 | sed -n '/Polling slave/,$p' | sed 1d; }

echo
echo "Demo unit in $unit: a data server on 127.0.0.1:$port (daemon pid $daemon_pid)."
echo
echo "Sensor count (function 3, register 0x8000):"
poll -t 4 -r 0x8000 -c 1
echo "Sensor list (function 3 from register 0):"
poll -t 4 -r 0 -c 13
echo "Real-time block of sensor 4 (function 4, register 0x0400 = sensor 4 from value"
echo "field 0): 9 header registers (the time, column 5, takes two), then its 4 values:"
poll -t 3 -r 0x0400 -c 13

query() {
  local shown="" w
  for w in "$@"; do
    case "$w" in *" "*) shown+=" \"$w\"" ;; *) shown+=" $w" ;; esac
  done
  echo "\$ telvor-query --port $port$shown"
  "$build/bin/telvor-query" --port "$port" "$@"
  echo
}
echo
echo "The same unit through telvor-query, which knows the register map:"
echo
query count
query list
query block 1
query history 1 "2024-06-10 08:00" "2024-06-10 08:04"

echo "Try it yourself:  $build/bin/telvor-query --port $port --help"
echo "                  mbpoll -m tcp -a 1 -0 -1 -p $port -t 4 -r 0 -c 13 127.0.0.1"
echo "Trace log:        tail -f $unit/flash/tmp/zqtelvor.log.ini"
if [ -t 0 ]; then
  echo "Press Ctrl-C to stop."
  wait "$daemon_pid"
fi
