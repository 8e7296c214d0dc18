#!/usr/bin/env bash
# Makes the Debian package of a build folder and checks it:
# - lintian finds no error and no warning (what it is told to pass over is in
#   packaging/debian/lintian-overrides, each with its reason);
# - unpacked with dpkg -x into a scratch root, it holds what it should, the manual
#   pages compressed but the source tree's, and the service starts /usr/sbin/telvor;
# - both programs carry Debian's hardening (read back with readelf: PIE, RELRO,
#   bind-now, fortified calls, the stack protector);
# - its maintainer scripts enable, start, stop and forget the service as Debian's
#   daemon packages do (packaging/check-maintainer-scripts.sh, in a mount namespace
#   of its own);
# - the packaged daemon (under qemu-arm when the package is for armhf), started on a
#   demo unit from scripts/make_unit.py and asked by the packaged telvor-query (under
#   the same emulator), answers the sensor count with the unit's sensor count.
# Needs lintian, binutils (readelf), init-system-helpers (deb-systemd-helper) and
# util-linux (unshare).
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

command -v lintian >/dev/null || die 1 "lintian is missing: install Debian's lintian (scripts/setup.sh)"
# (As root lintian notes that it should not run as root: the package is only read.)
lintian --fail-on error,warning "$deb" >"$scratch/lintian.txt" 2>&1 ||
  die 1 "lintian finds errors or warnings:
$(cat "$scratch/lintian.txt")"
echo "package-check: lintian: no error, no warning"

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/sbin/telvor usr/bin/telvor-query usr/lib/systemd/system/telvor.service \
         usr/share/telvor/examples/Telvor.ini usr/share/telvor/examples/zqSvr.ini \
         usr/share/man/man8/telvor.8.gz usr/share/man/man5/Telvor.ini.5.gz usr/share/man/man1/telvor-query.1.gz \
         usr/share/doc/telvor/copyright usr/share/doc/telvor/changelog.Debian.gz; do
  [ -f "$root/$f" ] || die 1 "the package lacks /$f"
done
# The packaged pages are the source tree's.
for page in telvor.8 Telvor.ini.5 telvor-query.1; do
  gzip -dc "$root/usr/share/man/man${page##*.}/$page.gz" | cmp -s "$top/docs/man/$page" - ||
    die 1 "the packaged $page is not docs/man/$page"
done
service="$root/usr/lib/systemd/system/telvor.service"
grep -qx "ExecStart=/usr/sbin/telvor" "$service" || die 1 "the service file does not start /usr/sbin/telvor"
grep -qx "Restart=on-failure" "$service" || die 1 "the service is not restarted after a failure"

# Debian's hardening, as readelf shows it in each packaged program.
hardened() {
  local program=$1 name
  name=$(basename "$program")
  readelf -h "$program" | grep -qE 'Type: +DYN' || die 1 "$name is not position-independent (ELF type)"
  local dynamic
  dynamic=$(readelf -d "$program")
  grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || die 1 "$name is not a PIE (FLAGS_1)"
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    die 1 "$name is not linked with bind-now"
  readelf -lW "$program" | grep -q GNU_RELRO || die 1 "$name has no RELRO segment"
  local symbols
  symbols=$(readelf --dyn-syms -W "$program")
  grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || die 1 "$name calls no fortified function (_FORTIFY_SOURCE)"
  grep -qE ' __stack_chk_fail(@|$)' <<<"$symbols" || die 1 "$name has no stack protector"
}
for program in usr/sbin/telvor usr/bin/telvor-query; do hardened "$root/$program"; done
echo "package-check: telvor and telvor-query: PIE, RELRO, bind-now, fortified, stack protector"

# The maintainer scripts against a stub systemctl, in a mount namespace of their
# own (as root, or as root of a user namespace otherwise).
dpkg-deb -e "$deb" "$scratch/control"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
unshare "${as_root[@]}" --mount --propagation private \
  "$top/packaging/check-maintainer-scripts.sh" "$scratch/control" "$service" ||
  die 1 "the maintainer scripts do not act as Debian's daemon packages' do"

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

# The packaged daemon names the package's version, without the package's own
# revision.
version=$(dpkg-deb -f "$deb" Version)
version=${version%-*}
said=$("${emulator[@]}" "$root/usr/sbin/telvor" --version) || die 1 "telvor --version failed (exit $?)"
case "$said" in
  "telvor $version" | "telvor $version (git "*")") ;;
  *) die 1 "telvor --version says '$said', the package is $version" ;;
esac
echo "package-check: $said"

# As root, the daemon keeps only the capabilities the service leaves it
# (CapabilityBoundingSet=) and gains none (NoNewPrivileges=).
limits=()
if [ "$(id -u)" -eq 0 ]; then
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$service" | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)
  [ -n "$caps" ] || die 1 "the service names no capability bounding set"
  limits=(setpriv --no-new-privs --bounding-set "-all,$caps")
fi
start_daemon "$unit" "$scratch/stdout.txt" "${limits[@]}" "${emulator[@]}" "$root/usr/sbin/telvor"

# The packaged client asks the packaged daemon for the sensor count (function 3,
# register 0x8000); it checks the answer's framing itself and prints the count.
answer=$("${emulator[@]}" "$root/usr/bin/telvor-query" --port "$port" --timeout 10 --csv count) ||
  die 1 "telvor-query count failed (exit $?): $answer"
[ "$answer" = "$(printf 'sensors\n%d' "$sensors")" ] || die 1 "sensor count answer '$answer', expected $sensors sensors"
# A register write goes through the main service's queue and is echoed.
written=$("${emulator[@]}" "$root/usr/bin/telvor-query" --port "$port" --timeout 10 --csv write 0x0102 5) ||
  die 1 "telvor-query write failed (exit $?): $written"
[ "$written" = "$(printf 'register,value,hex\n0x0102,5,0x0005')" ] || die 1 "write answer '$written'"
how=$arch
[ ${#limits[@]} -eq 0 ] || how="$arch, with the capabilities of the service"
echo "package-check: the packaged daemon ($how) answers the packaged telvor-query on the demo unit: $sensors sensors, a register write"
