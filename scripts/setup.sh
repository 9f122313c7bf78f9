#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkgconf
  qt6-base-dev libsqlite3-dev sqlite3
  libgtest-dev libbenchmark-dev locales clang-tidy clang-format
  libssl-dev openssl
  python3 python3-pyftpdlib python3-openssl curl
  xvfb xauth trayer xdotool wmctrl openbox x11-utils imagemagick
  fonts-wqy-zenhei
)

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
