#!/usr/bin/env bash
# Sets up, builds and runs the daemon on a demo unit made in a scratch folder:
# one serial bridge channel ("SeriaNet") on TCP port 30100, whose serial line is a
# pseudo-terminal with an echo device on its far side. Whatever a client sends
# goes out on the line, comes back from the device and returns to the client,
# each chunk followed by one zero byte. Ctrl-C stops the daemon and the device.
#
#   scripts/demo.sh [PORT]
set -euo pipefail

die() { echo "demo: $*" >&2; exit 1; }

top=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-30100}
cd "$top"
./scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target telvor

unit=$(mktemp -d /tmp/telvor-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$unit"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

mkdir -p "$unit/flash/tmp"
# The echo device: a pseudo-terminal whose far side copies every byte back.
socat "pty,raw,echo=0,link=$unit/ttyDemo" SYSTEM:cat &
pids+=($!)
for _ in $(seq 50); do [ -e "$unit/ttyDemo" ] && break; sleep 0.1; done
[ -e "$unit/ttyDemo" ] || die "the demo serial line did not appear"

cat > "$unit/Telvor.ini" <<INI
[App]
count=1

[T0]
type=SeriaNet
port=$port
device=$unit/ttyDemo
baud=9600
parity=N
databit=8
stopbit=1
INI

cd "$unit"
TELVOR_FLASH_ROOT="$unit/flash" "$top/build/bin/telvor" &
daemon=$!
pids+=($daemon)
for _ in $(seq 50); do
  grep -q "Listening the Port $port" flash/tmp/zqtelvor.log.ini 2>/dev/null && break
  kill -0 "$daemon" 2>/dev/null || die "the daemon ended (is port $port taken?)"
  sleep 0.1
done

echo
echo "Demo unit in $unit, daemon pid $daemon, serial bridge on 127.0.0.1:$port."
echo "A client sends 'hello'; the echo device answers through the bridge:"
(printf 'hello\n'; sleep 1) | socat - "TCP:127.0.0.1:$port" | od -An -c
echo
echo "Try it yourself in another terminal:   socat - TCP:127.0.0.1:$port"
echo "Trace log:                             tail -f $unit/flash/tmp/zqtelvor.log.ini"
echo "Press Ctrl-C to stop."
wait "$daemon"
