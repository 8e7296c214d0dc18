#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the daemon need.
# Only what is missing is installed; safe to run again and again.
set -euo pipefail

die() { echo "setup: $*" >&2; exit 1; }

packages=(
  build-essential cmake pkg-config git
  libmodbus-dev libsimpleini-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 socat util-linux procps iproute2 mbpoll
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || die "need root or sudo to install: ${missing[*]}"
  SUDO=sudo
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
