#!/usr/bin/env bash
# Installs a build folder into a scratch prefix and checks the service file made
# there: the keys the daemon relies on (the clock commands, the serial lines, the
# message queue, the restart after a taken port), then systemd's own reading of it
# (systemd-analyze verify, and its offline security table as a second opinion).
# Exits 77 (skipped) when systemd-analyze is missing.
#
#   packaging/check-service.sh BUILD_DIR WORKDIR
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"

[ $# -eq 2 ] || die 1 "usage: packaging/check-service.sh BUILD_DIR WORKDIR"
build=$(cd "$1" && pwd)
workdir=$2

scratch=$(mktemp -d /tmp/telvor-service-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/usr" >/dev/null || die 1 "cmake --install failed"
unit="$scratch/usr/lib/systemd/system/telvor.service"
[ -f "$unit" ] || die 1 "no service file installed"

# The assignments of the [Service] section, comments left out.
service=$(awk '/^\[/ { s = ($0 == "[Service]") } s && /^[A-Za-z]+=/' "$unit")

for line in "ExecStart=$scratch/usr/sbin/telvor" "WorkingDirectory=$workdir" "Restart=always" "RestartSec=5" \
            "StandardOutput=null" "StandardError=journal" "UMask=0077" "NoNewPrivileges=yes" "ProtectSystem=strict"; do
  grep -qxF -- "$line" <<<"$service" || die 1 "the service lacks $line"
done

# Every word of every ReadWritePaths= line; a leading '-' lets a missing path pass.
writable=" $(sed -n 's/^ReadWritePaths=//p' <<<"$service" | tr '\n' ' ') "
for path in "$workdir" -/NandFlash -/etc/adjtime; do
  [[ "$writable" == *" $path "* ]] || die 1 "$path is not among the writable paths:$writable"
done

# Keys that would take from date and hwclock -w their CAP_SYS_TIME, the clock calls
# or /dev/rtc, from the channels their serial devices, from the main service the
# data server's queue, or would stop the restart after exit status 255.
for key in ProtectClock CapabilityBoundingSet User DynamicUser PrivateUsers SystemCallFilter \
           PrivateDevices DevicePolicy DeviceAllow PrivateIPC RestartPreventExitStatus; do
  if grep -q "^$key=" <<<"$service"; then die 1 "the service sets $key="; fi
done

if ! command -v systemd-analyze >/dev/null; then
  echo "check-service: systemd-analyze is missing (Debian package systemd): systemd's own checks skipped"
  exit 77
fi

report=$(systemd-analyze verify "$unit" 2>&1) || die 1 "systemd-analyze verify failed: $report"
if grep -F telvor.service <<<"$report"; then die 1 "systemd-analyze verify complains about the service"; fi

# systemd's reading, line by the line's own description (its glyphs depend on the
# locale): the clock and the devices stay open, the hardening holds.
table=$(systemd-analyze security --offline=yes "$unit" 2>&1) || die 1 "systemd-analyze security failed: $table"
for text in "Service processes may change the system clock" \
            "Service may write to the hardware clock or system clock" \
            "Service potentially has access to hardware devices" \
            "Service has no device ACL" \
            "Service processes cannot acquire new privileges" \
            "Service has strict read-only access to the OS file hierarchy" \
            "Files created by service are accessible only by service's own user by default"; do
  grep -qF -- "$text" <<<"$table" || die 1 "systemd does not read the service as: $text"
done
echo "check-service: $(basename "$unit") holds its keys and passes systemd-analyze"
