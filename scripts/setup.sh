#!/usr/bin/env bash
# Installs the Debian packages that are missing: what the build and the demo need, and
# with "--tests" (scripts/test.sh) the test tools as well.
set -euo pipefail

# The two programs, the demo's FTP server and the CJK font of the Chinese texts.
packages=(
  build-essential cmake pkgconf
  qt6-base-dev libsqlite3-dev libssl-dev
  python3 python3-pyftpdlib
  fonts-wqy-zenhei
)
# The test suite: GoogleTest, benchmarks, the locales it switches to, lint, the X server,
# tray host and window manager of the desktop tests, the desktop entry validator, and the
# certificate maker and TLS module of the FTPS fixture.
test_packages=(
  libgtest-dev libbenchmark-dev locales clang-tidy clang-format sqlite3 curl
  openssl python3-openssl
  xvfb xauth trayer xdotool wmctrl openbox x11-utils imagemagick
  desktop-file-utils
)
if [ "${1:-}" = "--tests" ]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
