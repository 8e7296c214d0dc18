# shellcheck shell=bash
# What the scripts share: die for every script that stops on an error, and for the
# ones that run the daemon on a demo unit (demo.sh, package-check.sh) the daemon's
# helpers. Sourced, not run; sourcing it only defines, so setup.sh can source it
# on a fresh machine before anything is installed:
#
#   . "$(dirname "$0")/lib.sh"
#
#   die STATUS MESSAGE...         the message on standard error, after the script's name
#                                 ("setup: ..."); exit STATUS
#   start_daemon UNIT LOG CMD...  CMD (the daemon, behind any emulator) in UNIT; sets daemon_pid
#   stop_daemon                   ends the daemon that start_daemon started, if it runs

# The status is each script's own: fuzz.sh exits 2 when it cannot run at all and
# keeps 1 for a target that failed; the others exit 1.
die() {
  local status=$1
  shift
  echo "$(basename "$0" .sh): $*" >&2
  exit "$status"
}

daemon_pid=""

# Starts CMD in the unit's folder UNIT (where its Telvor.ini and zqSvr.ini are) with
# TELVOR_FLASH_ROOT=UNIT/flash, standard output and error going to LOG, and waits
# until the trace log says that every channel has started (up to 20 s: the daemon
# may run under an emulator). The data server makes the main service's message
# queue (key 0x8000): as root the daemon gets queues of its own, so nothing is left
# behind on this host. Dies when the daemon ends or does not start in time.
start_daemon() {
  local unit=$1 log=$2
  shift 2
  local run=()
  if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then run=(unshare --ipc); fi
  (cd "$unit" && export TELVOR_FLASH_ROOT="$unit/flash" && exec "${run[@]}" "$@" >"$log" 2>&1) &
  daemon_pid=$!
  local trace="$unit/flash/tmp/zqtelvor.log.ini" _
  for _ in $(seq 200); do
    grep -q "CAppDummy::start: end" "$trace" 2>/dev/null && return 0
    if ! kill -0 "$daemon_pid" 2>/dev/null; then
      daemon_pid=""
      die 1 "the daemon ended (is its port taken?): $(cat "$log")"
    fi
    sleep 0.1
  done
  die 1 "the daemon did not start within 20 s: $(cat "$log")"
}

stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}
