#!/usr/bin/env bash
# Builds the Debian package from this tree (dpkg-buildpackage in a copy, as it writes the
# .deb beside the tree), checks it with lintian and appstreamcli, installs it with
# apt-get, runs a smoke test from the installed layout (the programs, the man pages, one
# file sent to a local FTP server from an application folder under XDG_DATA_HOME) and
# removes it again, failing when any file of the package is left behind.
# Installs the package system-wide: run it as root (or with sudo) on a machine meant for it.
#   PACKAGE_DIR  folder for the copy and the .deb (default: a new temporary folder)
#   JOBS         parallel build jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --package
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
jobs=${JOBS:-$(nproc)}
work=${PACKAGE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/ftpcourier-package.XXXXXX")}
server_pid=""
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
fail() {
  echo "package: FAIL: $*" >&2
  exit 1
}
# Polls COMMAND every 0.1 s for up to SECONDS.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

echo "== package: build ($work)"
rm -rf "$work/ftpcourier"
mkdir -p "$work/ftpcourier"
# The tree as it stands (tracked and new files, not the ignored build folders).
git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$work/ftpcourier"
rm -f "$work"/ftpcourier_*.deb "$work"/ftpcourier-dbgsym_*.deb "$work"/ftpcourier_*.changes
(cd "$work/ftpcourier" && dpkg-buildpackage -us -uc -b -j"$jobs")
arch=$(dpkg --print-architecture)
deb=$(cd "$work" && echo ftpcourier_*_"$arch".deb)
[ -f "$work/$deb" ] || fail "no $deb"

echo "== package: lintian"
# Root is what CI runs as; lintian only warns about it on stderr.
lintian --fail-on error,warning --pedantic --info "$work"/ftpcourier_*_"$arch".changes
appstreamcli validate --no-net "$work/ftpcourier/packaging/org.example.ftpcourier.metainfo.xml"

echo "== package: install $deb"
(cd "$work" && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "./$deb")
dpkg-query -L ftpcourier >"$work/files"

echo "== package: smoke test"
version=$(dpkg-parsechangelog -l "$work/ftpcourier/debian/changelog" -S Version)
[ "$(ftpcourier --version)" = "ftpcourier $version" ] || fail "ftpcourier --version: $(ftpcourier --version)"
[ "$(ftpcourier-ctl --version)" = "ftpcourier-ctl $version" ] || fail "ftpcourier-ctl --version"
man -w ftpcourier >/dev/null || fail "no man page ftpcourier(1)"
man -w ftpcourier-ctl >/dev/null || fail "no man page ftpcourier-ctl(1)"
desktop-file-validate /usr/share/applications/ftpcourier.desktop \
  /usr/share/ftpcourier/autostart/ftpcourier.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.example.ftpcourier.metainfo.xml
[ ! -e /etc/xdg/autostart/ftpcourier.desktop ] || fail "autostart enabled for every user"
# debhelper would enable a user unit for every user; the unit is the user's to enable.
if find /etc/systemd/user -name ftpcourier.service 2>/dev/null | grep -q .; then
  fail "the user unit is enabled for every user: $(find /etc/systemd/user -name ftpcourier.service)"
fi

smoke="$work/smoke"
rm -rf "$smoke"
mkdir -p "$smoke/server" "$smoke/home"
export HOME="$smoke/home" XDG_CONFIG_HOME="$smoke/config" XDG_DATA_HOME="$smoke/data"
export XDG_STATE_HOME="$smoke/state" QT_QPA_PLATFORM=offscreen
export DBUS_SESSION_BUS_ADDRESS="unix:path=$smoke/no-bus"
unset JOURNAL_STREAM
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$smoke/server" -u smoke \
  -P "$password" >"$smoke/server.log" 2>&1 &
server_pid=$!
printf '%s\n' "$password" |
  ftpcourier-ctl configure --server 127.0.0.1 --port "$port" --user smoke --password-stdin \
    --path "" --auto Y --tls off
/usr/bin/ftpcourier >"$smoke/program.log" 2>&1 &
program_pid=$!
app="$XDG_DATA_HOME/ftpcourier/"
published() { [ "$(ftpcourier-ctl get ftpcourier Paths AppFolder)" = "$app" ]; }
wait_for 30 published || fail "AppFolder not published as $app: $(cat "$smoke/program.log")"
[ -f "${app}FTPmdb.Data" ] || fail "no queue in $app"
[ "$(stat -c %a "${app}FTPmdb.Data")" = 600 ] || fail "the queue is not 0600"
head -c 100000 /dev/urandom >"$smoke/call.wav"
printf '%s,%s\r\n' "$smoke/call.wav" call.wav >"${app}CallBill.txt"
arrived() { cmp -s "$smoke/call.wav" "$smoke/server/call.wav"; }
wait_for 60 arrived || fail "call.wav did not arrive: $(cat "$smoke/program.log")"
ftpcourier-ctl stop
ended() { ! kill -0 "$program_pid" 2>/dev/null; }
wait_for 20 ended || fail "the program did not stop"
status=0
wait "$program_pid" || status=$?
program_pid=""
[ $status -eq 0 ] || fail "the program exited with $status"
kill "$server_pid"
server_pid=""
echo "package: the installed program sent call.wav from $app"

echo "== package: remove"
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y ftpcourier
# Without configuration files nothing of it stays known to dpkg (no "config-files" state).
state=$(dpkg-query -W -f='${db:Status-Status}' ftpcourier 2>/dev/null || true)
case "$state" in
  "" | not-installed) ;;
  *) fail "ftpcourier is still known to dpkg: $state" ;;
esac
# A folder may stay only where another package still owns it or something else is in it
# (dpkg removes the package's folders once they are empty).
left=0
while IFS= read -r path; do
  [ "$path" != "/." ] || continue
  [ -e "$path" ] || continue
  if [ -d "$path" ] && { dpkg-query -S "$path" >/dev/null 2>&1 || [ -n "$(ls -A "$path")" ]; }; then
    continue
  fi
  echo "package: left behind: $path" >&2
  left=1
done <"$work/files"
[ $left -eq 0 ] || fail "files of the package remain after apt-get remove"
echo "package: ok"
