#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the daemon need,
# for the host and for the unit (armhf cross-build, tests under qemu-arm), so that
# no test skips on a fresh Debian 12 for a missing package.
# Only what is missing is installed; safe to run again and again.
#
#   scripts/setup.sh          host and armhf: everything scripts/test.sh needs
#   scripts/setup.sh host     the host's packages only
#   scripts/setup.sh demo     only what scripts/demo.sh needs: the host build of
#                             telvor and telvor-query (no tests), Python and mbpoll
set -euo pipefail

# The first script on a fresh machine: lib.sh beside it needs nothing installed.
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

host_packages=(
  build-essential cmake pkg-config git file
  libmodbus-dev libsimpleini-dev libsqlite3-dev sqlite3 libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pymodbus python3-serial python3-serial-asyncio socat util-linux procps iproute2 mbpoll
  man-db groff-base tzdata
  clang-14 libclang-rt-14-dev llvm-14
  lintian systemd init-system-helpers binutils
)
# The unit's libraries as multiarch packages, the cross compiler and the emulator.
armhf_packages=(
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  libc6:armhf libstdc++6:armhf
  libmodbus-dev:armhf libsqlite3-dev:armhf libsimpleini-dev:armhf libssl-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
)

# The demo's build has no tests: a compiler, CMake and the libraries the daemon and
# the client link; make_unit.py writes its databases with Python's own sqlite3.
demo_packages=(
  g++ make cmake pkg-config
  libmodbus-dev libsimpleini-dev libsqlite3-dev libssl-dev
  python3 mbpoll
)

case "${1:-all}" in
  all) want=("${host_packages[@]}" "${armhf_packages[@]}") ;;
  host) want=("${host_packages[@]}") ;;
  demo) want=("${demo_packages[@]}") ;;
  *) die 1 "unknown set '$1' (all, host or demo)" ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${want[@]}"; do installed "$p" || missing+=("$p"); done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || die 1 "need root or sudo to install: ${missing[*]}"
  SUDO=sudo
fi

export DEBIAN_FRONTEND=noninteractive
for p in "${missing[@]}"; do
  case "$p" in
    *:armhf)
      if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        echo "setup: adding the armhf architecture"
        $SUDO dpkg --add-architecture armhf
      fi
      break ;;
  esac
done
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
