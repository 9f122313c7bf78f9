#!/usr/bin/env bash
# Installs the Debian packages that are missing: what the build and the demo need, with
# "--tests" (scripts/test.sh) the test tools as well, and with "--package"
# (scripts/package.sh) what builds, checks and installs the Debian package.
set -euo pipefail

# The two programs, the demo's FTP server and the CJK font of the Chinese texts.
packages=(
  build-essential cmake pkgconf
  qt6-base-dev libsqlite3-dev libssl-dev libssh2-1-dev
  python3 python3-pyftpdlib
  fonts-wqy-zenhei
)
# The test suite: GoogleTest, benchmarks, the locales it switches to, lint, the X server,
# tray host and window manager of the desktop tests, the desktop entry validator, the
# certificate maker and TLS module of the FTPS fixture, and clang with libFuzzer for the
# fuzz targets.
test_packages=(
  libgtest-dev libbenchmark-dev locales clang-tidy clang-format sqlite3 curl
  openssl python3-openssl clang libclang-rt-dev
  xvfb xauth trayer xdotool wmctrl openbox x11-utils imagemagick
  desktop-file-utils appstream man-db
)
# The package build and its checks: debhelper, lintian, the AppStream validator, the man
# page lookup of the smoke test.
package_packages=(
  dpkg-dev debhelper fakeroot lintian appstream man-db desktop-file-utils
)
tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1; packages+=("${test_packages[@]}") ;;
    --package) packages+=("${package_packages[@]}") ;;
    *) echo "usage: setup.sh [--tests] [--package]" >&2; exit 2 ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# With the test tools: the servers the tests start on free ports of their own, vsftpd for
# the FTPS end-to-end test and OpenSSH's sshd for the SFTP tests. Their services must
# neither start now nor at boot (they would hold ports 21 and 22).
servers=()
if [ $tests -eq 1 ]; then
  for p in vsftpd openssh-server; do installed "$p" || servers+=("$p"); done
fi
if [ ${#missing[@]} -eq 0 ] && [ ${#servers[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Installs server package $1 with its service $2 stopped and disabled. A policy-rc.d that
# denies every start keeps the package's scripts from starting it (a machine's own
# policy-rc.d is left as it is), and where systemd runs the service is stopped and disabled
# after. --no-remove: vsftpd conflicts with every other FTP server package; one that is
# installed is kept, and the vsftpd test cannot run.
install_stopped() {
  local package=$1 service=$2 policy=/usr/sbin/policy-rc.d own_policy=0 status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    own_policy=1
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
    $sudo chmod 755 "$policy"
  fi
  echo "setup: installing $package (its service stays stopped and disabled)"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends --no-remove \
    "$package" || status=$?
  if [ $own_policy -eq 1 ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
  if [ $status -ne 0 ]; then
    echo "setup: $package not installed (a conflicting package?): its tests cannot run" >&2
  elif [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now "$service"
  fi
}
for p in "${servers[@]}"; do
  case $p in
    vsftpd) install_stopped vsftpd vsftpd.service ;;
    openssh-server) install_stopped openssh-server ssh.service ;;
  esac
done
