#!/usr/bin/env bash
# Installs a build folder into a scratch prefix and checks the service file made
# there: the keys the daemon relies on (the clock commands, the serial lines, the
# message queue, the restart after a failure and no restart after a clean end), the
# hardening, then systemd's own reading of it (systemd-analyze verify, and its
# offline security rating, which must be 5.0 or below). systemd-analyze comes with
# Debian's systemd package, which scripts/setup.sh installs: without it the check
# fails.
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

for line in "ExecStart=$scratch/usr/sbin/telvor" "WorkingDirectory=$workdir" "Restart=on-failure" "RestartSec=5" \
            "StandardOutput=null" "StandardError=journal" "UMask=0077" "NoNewPrivileges=yes" "ProtectSystem=strict" \
            "SystemCallFilter=@system-service @clock" "SystemCallArchitectures=native" \
            "RestrictAddressFamilies=AF_INET AF_UNIX" "ProtectHome=yes" "PrivateTmp=yes" \
            "ProtectKernelTunables=yes" "ProtectKernelModules=yes" "ProtectKernelLogs=yes" \
            "ProtectControlGroups=yes" "ProtectHostname=yes" "RestrictNamespaces=yes" "LockPersonality=yes" \
            "RestrictRealtime=yes" "RestrictSUIDSGID=yes"; do
  grep -qxF -- "$line" <<<"$service" || die 1 "the service lacks $line"
done
# The [Unit] section: the manual pages, and a start once the network is up.
unit_keys=$(awk '/^\[/ { s = ($0 == "[Unit]") } s && /^[A-Za-z]+=/' "$unit")
for line in "Documentation=man:telvor(8) man:Telvor.ini(5)" "After=network-online.target" \
            "Wants=network-online.target"; do
  grep -qxF -- "$line" <<<"$unit_keys" || die 1 "the service lacks $line"
done

# The bounding set may take anything but the clock's capability.
caps=" $(sed -n 's/^CapabilityBoundingSet=//p' <<<"$service" | tr '\n' ' ') "
[[ "$caps" == *" CAP_SYS_TIME "* ]] || die 1 "the capability bounding set drops CAP_SYS_TIME:$caps"

# Every word of every ReadWritePaths= line; a leading '-' lets a missing path pass.
writable=" $(sed -n 's/^ReadWritePaths=//p' <<<"$service" | tr '\n' ' ') "
for path in "$workdir" -/NandFlash -/etc/adjtime; do
  [[ "$writable" == *" $path "* ]] || die 1 "$path is not among the writable paths:$writable"
done

# Keys that would take from date and hwclock -w their root, the clock calls or
# /dev/rtc, from the channels their serial devices, from the main service the data
# server's queue, or would stop the restart after exit status 255.
for key in ProtectClock User DynamicUser PrivateUsers PrivateDevices DevicePolicy DeviceAllow \
           PrivateIPC RestartPreventExitStatus; do
  if grep -q "^$key=" <<<"$service"; then die 1 "the service sets $key="; fi
done

command -v systemd-analyze >/dev/null || die 1 "systemd-analyze is missing: install Debian's systemd (scripts/setup.sh)"

# verify asks man for every page Documentation= names: the installed ones.
report=$(MANPATH="$scratch/usr/share/man" systemd-analyze verify "$unit" 2>&1) ||
  die 1 "systemd-analyze verify failed: $report"
if grep -F telvor.service <<<"$report"; then die 1 "systemd-analyze verify complains about the service"; fi

# systemd's reading, line by the line's own description (its glyphs depend on the
# locale): the clock and the devices stay open, the hardening holds.
table=$(systemd-analyze security --offline=yes "$unit" 2>&1) || die 1 "systemd-analyze security failed: $table"
for text in "Service processes may change the system clock" \
            "Service may write to the hardware clock or system clock" \
            "Service potentially has access to hardware devices" \
            "Service has no device ACL" \
            "System call allow list defined for service, and @clock is included" \
            "Service processes cannot acquire new privileges" \
            "Service has strict read-only access to the OS file hierarchy" \
            "Files created by service are accessible only by service's own user by default"; do
  grep -qF -- "$text" <<<"$table" || die 1 "systemd does not read the service as: $text"
done
# The overall rating, "→ Overall exposure level for telvor.service: 3.3 OK" (the
# arrow depends on the locale): 0 is best, 10 worst.
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$table")
[ -n "$exposure" ] || die 1 "no exposure level in systemd-analyze security's table: $table"
echo "check-service: systemd-analyze security rates the service $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 5.0) }' || die 1 "exposure $exposure is above 5.0"
echo "check-service: $(basename "$unit") holds its keys and passes systemd-analyze"
