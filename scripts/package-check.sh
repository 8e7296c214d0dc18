#!/usr/bin/env bash
# Makes the Debian package of a build folder, unpacks it into a scratch root with
# dpkg -x, checks what it holds, and starts the packaged daemon (under qemu-arm when
# the package is for armhf) on a demo unit from scripts/make_unit.py: the data
# server must answer a sensor-count read with the unit's sensor count.
#
#   scripts/package-check.sh BUILD_DIR
set -euo pipefail

die() { echo "package-check: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: scripts/package-check.sh BUILD_DIR"
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

scratch=$(mktemp -d /tmp/telvor-package-XXXXXX)
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null) || die "cpack failed"
deb=$(ls "$scratch"/out/telvor_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || die "no package made"
arch=$(dpkg-deb -f "$deb" Architecture)
echo "package-check: $(basename "$deb") ($arch)"

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/telvor usr/bin/telvor-query usr/lib/systemd/system/telvor.service \
         usr/share/telvor/examples/Telvor.ini usr/share/telvor/examples/zqSvr.ini; do
  [ -f "$root/$f" ] || die "the package lacks /$f"
done
grep -qx "ExecStart=/usr/bin/telvor" "$root/usr/lib/systemd/system/telvor.service" ||
  die "the service file does not start /usr/bin/telvor"
grep -qx "Restart=always" "$root/usr/lib/systemd/system/telvor.service" || die "the service is not restarted"

run=()
case "$arch" in
  armhf) run=(qemu-arm -L /) ;;
  "$(dpkg --print-architecture)") ;;
  *) die "cannot run a package for $arch here" ;;
esac
# The data server makes the message queue with the fixed key 0x8000: as root the
# daemon gets queues of its own, so nothing is left behind on this host.
if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then run=(unshare --ipc "${run[@]}"); fi

port=$(python3 -c 'import random; print(random.randint(20000, 32000))')
unit="$scratch/unit"
summary=$(python3 "$top/scripts/make_unit.py" --root "$unit" --port "$port")
sensors=$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])["sensors"]))' "$summary")

cd "$unit"
TELVOR_FLASH_ROOT="$unit/flash" "${run[@]}" "$root/usr/bin/telvor" >"$scratch/stdout.txt" 2>&1 &
daemon=$!
for _ in $(seq 200); do
  grep -q "CAppDummy::start: end" flash/tmp/zqtelvor.log.ini 2>/dev/null && break
  kill -0 "$daemon" 2>/dev/null || die "the packaged daemon ended: $(cat "$scratch/stdout.txt")"
  sleep 0.1
done
grep -q "CAppDummy::start: end" flash/tmp/zqtelvor.log.ini 2>/dev/null || die "the packaged daemon did not start"

# Function 3, register 0x8000: the sensor count, as two bytes.
answer=$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(bytes.fromhex("000100000006010380000001"))
data = b""
while len(data) < 11:
    part = s.recv(64)
    if not part:
        break
    data += part
print(data.hex())
PY
)
expected=$(printf '000100000005010302%04x' "$sensors")
[ "$answer" = "$expected" ] || die "sensor count answer $answer, expected $expected"
echo "package-check: the packaged daemon ($arch) answers on the demo unit: $sensors sensors"
