#!/usr/bin/env bash
# Makes the Debian package of a build folder, unpacks it into a scratch root with
# dpkg -x, checks what it holds, and starts the packaged daemon (under qemu-arm when
# the package is for armhf) on a demo unit from scripts/make_unit.py: asked by the
# packaged telvor-query (under the same emulator), the data server must answer the
# sensor count with the unit's sensor count.
#
#   scripts/package-check.sh BUILD_DIR
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$top/scripts/lib.sh"

[ $# -eq 1 ] || die 1 "usage: scripts/package-check.sh BUILD_DIR"
build=$(cd "$1" && pwd)

scratch=$(mktemp -d /tmp/telvor-package-XXXXXX)
cleanup() {
  stop_daemon
  rm -rf "$scratch"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null) || die 1 "cpack failed"
debs=("$scratch"/out/telvor_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || die 1 "no package made"
arch=$(dpkg-deb -f "$deb" Architecture)
echo "package-check: $(basename "$deb") ($arch)"

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/telvor usr/bin/telvor-query usr/lib/systemd/system/telvor.service \
         usr/share/telvor/examples/Telvor.ini usr/share/telvor/examples/zqSvr.ini \
         usr/share/man/man8/telvor.8 usr/share/man/man5/Telvor.ini.5 usr/share/man/man1/telvor-query.1; do
  [ -f "$root/$f" ] || die 1 "the package lacks /$f"
done
# The packaged pages are the source tree's.
for page in telvor.8 Telvor.ini.5 telvor-query.1; do
  cmp -s "$top/docs/man/$page" "$root/usr/share/man/man${page##*.}/$page" || die 1 "the packaged $page is not docs/man/$page"
done
grep -qx "ExecStart=/usr/bin/telvor" "$root/usr/lib/systemd/system/telvor.service" ||
  die 1 "the service file does not start /usr/bin/telvor"
grep -qx "Restart=always" "$root/usr/lib/systemd/system/telvor.service" || die 1 "the service is not restarted"

# The package's programs run here as they are, or under the emulator when they are
# the unit's.
emulator=()
case "$arch" in
  armhf) emulator=(qemu-arm -L /) ;;
  "$(dpkg --print-architecture)") ;;
  *) die 1 "cannot run a package for $arch here" ;;
esac

port=$(python3 -c 'import random; print(random.randint(20000, 32000))')
unit="$scratch/unit"
summary=$(python3 "$top/scripts/make_unit.py" --root "$unit" --port "$port")
sensors=$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])["sensors"]))' "$summary")

# The packaged daemon names the package's version.
version=$(dpkg-deb -f "$deb" Version)
said=$("${emulator[@]}" "$root/usr/bin/telvor" --version) || die 1 "telvor --version failed (exit $?)"
case "$said" in
  "telvor $version" | "telvor $version (git "*")") ;;
  *) die 1 "telvor --version says '$said', the package is $version" ;;
esac
echo "package-check: $said"

start_daemon "$unit" "$scratch/stdout.txt" "${emulator[@]}" "$root/usr/bin/telvor"

# The packaged client asks the packaged daemon for the sensor count (function 3,
# register 0x8000); it checks the answer's framing itself and prints the count.
answer=$("${emulator[@]}" "$root/usr/bin/telvor-query" --port "$port" --timeout 10 --csv count) ||
  die 1 "telvor-query count failed (exit $?): $answer"
[ "$answer" = "$(printf 'sensors\n%d' "$sensors")" ] || die 1 "sensor count answer '$answer', expected $sensors sensors"
echo "package-check: the packaged daemon ($arch) answers the packaged telvor-query on the demo unit: $sensors sensors"
