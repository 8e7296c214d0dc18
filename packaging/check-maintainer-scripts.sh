#!/usr/bin/env bash
# Runs a package's maintainer scripts as dpkg would on an installation, an upgrade,
# an upgrade after the administrator disabled the service, a removal and a purge,
# against the real deb-systemd-helper and deb-systemd-invoke and a stub systemctl
# that records its calls, and checks the calls and the enable links.
#
# It must run in a mount namespace of its own (scripts/package-check.sh runs it
# under unshare --mount): it lays empty file systems over the systemd folders, puts
# the package's unit file in the one that systemd's own units are in, and hides
# systemctl, so that the machine's own state is never touched. With systemctl
# hidden, deb-systemd-helper makes the enable links itself, as on a machine without
# systemd; /run/systemd/system is made so that the scripts act as under systemd.
#
#   packaging/check-maintainer-scripts.sh CONTROL_DIR UNIT_FILE
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"

[ $# -eq 2 ] || die 1 "usage: packaging/check-maintainer-scripts.sh CONTROL_DIR UNIT_FILE"
control=$(cd "$1" && pwd)
unit_file=$2
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
  die 1 "run in a private mount namespace (unshare --mount): it mounts over the systemd folders"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || die 1 "the package has no executable $script"
done

for dir in /run /etc/systemd/system /var/lib/systemd /usr/lib/systemd/system; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir -p /run/systemd/system
# The stubs live on the namespace's own /run, which goes with it.
stub=/run/telvor-stub
mkdir "$stub"
cp "$unit_file" /usr/lib/systemd/system/telvor.service

# systemctl is recorded, not run: is-enabled answers from the enable link,
# is-active from what start, restart and stop did before.
mkdir "$stub/bin"
export TELVOR_STUB_LOG="$stub/calls" TELVOR_STUB_ACTIVE="$stub/active"
cat >"$stub/bin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>"$TELVOR_STUB_LOG"
case " $* " in
  *" is-enabled "*)
    if [ -L /etc/systemd/system/multi-user.target.wants/telvor.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) [ -e "$TELVOR_STUB_ACTIVE" ] ;;
  *" start "* | *" restart "*) touch "$TELVOR_STUB_ACTIVE" ;;
  *" stop "*) rm -f "$TELVOR_STUB_ACTIVE" ;;
esac
EOF
chmod 755 "$stub/bin/systemctl"
export PATH="$stub/bin:$PATH"
# deb-systemd-helper asks systemctl preset when /usr/bin/systemctl can run: a file
# that cannot takes its place, so that it makes the links itself.
touch "$stub/no-systemctl"
for systemctl in /usr/bin/systemctl /bin/systemctl; do
  if [ -e "$systemctl" ]; then mount --bind "$stub/no-systemctl" "$systemctl"; fi
done
# A policy-rc.d (container images have one that forbids every start) lets all run.
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 0\n' >"$stub/policy-rc.d"
  chmod 755 "$stub/policy-rc.d"
  mount --bind "$stub/policy-rc.d" /usr/sbin/policy-rc.d
fi

link=/etc/systemd/system/multi-user.target.wants/telvor.service
state=/var/lib/systemd/deb-systemd-helper-enabled

# run STEP SCRIPT ARGS... EXPECTED_CALLS: the script with its arguments; the
# systemctl calls it made must be EXPECTED_CALLS, one a line, in order.
run() {
  local step=$1 script=$2
  shift 2
  local expected=${*: -1} args=("${@:1:$#-1}")
  : >"$TELVOR_STUB_LOG"
  # What dpkg tells a maintainer script (deb-systemd-helper acts only when called
  # from one).
  DPKG_MAINTSCRIPT_PACKAGE=telvor DPKG_MAINTSCRIPT_NAME=$script DPKG_ROOT="" \
    "$control/$script" "${args[@]}" >"$stub/output" 2>&1 || die 1 "$step: $script ${args[*]} failed: $(cat "$stub/output")"
  local calls
  calls=$(cat "$TELVOR_STUB_LOG")
  [ "$calls" = "$expected" ] || die 1 "$step: systemctl calls
$calls
expected
$expected"
}

reload="systemctl --system daemon-reload"
asked="systemctl --system is-enabled -- telvor.service
systemctl --system --quiet is-active -- telvor.service"

# deb-systemd-helper has systemd read the new links (its own daemon-reload).
run "installation" postinst configure "" "systemctl daemon-reload
$reload
$asked
systemctl --quiet --system start telvor.service"
[ "$(readlink "$link")" = /lib/systemd/system/telvor.service ] || die 1 "installation: no enable link $link"
grep -qxF "$link" "$state/telvor.service.dsh-also" || die 1 "installation: deb-systemd-helper did not record $link"
[ -e "$TELVOR_STUB_ACTIVE" ] || die 1 "installation: the service was not started"

run "upgrade" postinst configure 0.1.0-1 "$reload
$asked
systemctl --quiet --system restart telvor.service"
[ -L "$link" ] || die 1 "upgrade: the enable link is gone"

# The administrator disables and stops the service: an upgrade keeps it so.
rm "$link"
rm "$TELVOR_STUB_ACTIVE"
run "upgrade of a disabled service" postinst configure 0.1.0-1 "$reload
$asked"
[ ! -e "$link" ] || die 1 "upgrade of a disabled service: enabled again"
[ ! -e "$TELVOR_STUB_ACTIVE" ] || die 1 "upgrade of a disabled service: started again"
# And enables and starts it again, as systemctl would.
ln -s /lib/systemd/system/telvor.service "$link"
touch "$TELVOR_STUB_ACTIVE"

run "removal" prerm remove "systemctl stop telvor.service"
[ ! -e "$TELVOR_STUB_ACTIVE" ] || die 1 "removal: the service was not stopped"
rm /usr/lib/systemd/system/telvor.service
run "removal" postrm remove "$reload"
[ -L "$link" ] || die 1 "removal: the enable link must stay until the purge"

run "purge" postrm purge "systemctl daemon-reload"
[ ! -L "$link" ] || die 1 "purge: the enable link $link stays"
leftover=$(find /var/lib/systemd /etc/systemd/system -name "*telvor*")
[ -z "$leftover" ] || die 1 "purge: left behind: $leftover"
echo "check-maintainer-scripts: installation, upgrades, removal and purge act on telvor.service as Debian's daemons do"
