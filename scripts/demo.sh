#!/usr/bin/env bash
# Runs ftpcourier against a local demo FTP server, so that a newcomer sees files arrive.
#
# Installs what is missing, builds a Release tree, prepares a demo application folder
# (queue database, log folder), starts a pyftpdlib server on 127.0.0.1 with a demo user,
# configures a private settings store for it, drops sample recordings into CallBill.txt
# and runs ftpcourier: in a window when a display exists, else offscreen with a status
# line from `ftpcourier-ctl status`. Ctrl-C, or `ftpcourier-ctl stop` with the store
# printed below, ends it and the server.
#
# BUILD_DIR (default: build-release), BUILD_TYPE (default: Release) and DEMO_DIR (default:
# BUILD_DIR/demo) may be set.
# Your own settings store is not touched: the demo uses DEMO_DIR/config.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build_dir=${BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DFTPCOURIER_BUILD_TESTS=OFF \
  -DFTPCOURIER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target ftpcourier ftpcourier-ctl

demo=$(realpath -m "${DEMO_DIR:-$build_dir/demo}")
# Only a folder that this script made is ever emptied.
if [ -e "$demo" ]; then
  if [ ! -e "$demo/.ftpcourier-demo" ]; then
    echo "demo: $demo exists and is not a demo folder; set DEMO_DIR elsewhere" >&2
    exit 1
  fi
  rm -rf "$demo"
fi
app=$demo/app
mkdir -p "$app/log" "$demo/config" "$demo/server" "$demo/records"
touch "$demo/.ftpcourier-demo" "$app/log/keep"
cp "$build_dir/bin/ftpcourier" "$build_dir/bin/ftpcourier-ctl" "$app/"
ctl=$app/ftpcourier-ctl

export XDG_CONFIG_HOME=$demo/config
"$ctl" queue init "$app"

# The demo server: one user with a fresh random password, handed over in the environment
# (never on a command line); it writes the port it got into a file. The port is kept below
# 32768: the program takes "Pots" as a signed 16-bit number.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
# Both children get sessions of their own, so that a Ctrl-C reaches only this script,
# which then stops them in order.
DEMO_FTP_PASSWORD=$password setsid /usr/bin/python3 - "$demo/server" "$demo/port" \
  >"$demo/server.log" 2>&1 <<'EOF' &
import logging, os, random, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
home, port_file = sys.argv[1], sys.argv[2]
authorizer = DummyAuthorizer()
authorizer.add_user("demo", os.environ.pop("DEMO_FTP_PASSWORD"), home, perm="elradfmw")
FTPHandler.authorizer = authorizer
for port in random.sample(range(20000, 32768), 200):
    try:
        server = FTPServer(("127.0.0.1", port), FTPHandler)
        break
    except OSError:
        continue
else:
    sys.exit("no free port between 20000 and 32767")
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.socket.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
EOF
server_pid=$!
program_pid=

cleanup() {
  trap - INT TERM EXIT
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    echo "demo: asking ftpcourier to exit"
    "$ctl" stop || true
    for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$program_pid" 2>/dev/null || true
  fi
  kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "demo: stopped (files sent are in $demo/server)"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

for _ in $(seq 100); do [ -s "$demo/port" ] && break; sleep 0.1; done
if [ ! -s "$demo/port" ]; then
  echo "demo: the FTP server did not start:" >&2
  cat "$demo/server.log" >&2
  exit 1
fi
port=$(cat "$demo/port")
echo "demo: FTP server on 127.0.0.1:$port, user demo, home $demo/server"

printf '%s\n' "$password" | "$ctl" configure --server 127.0.0.1 --user demo \
  --password-stdin --port "$port" --path / --auto Y

# Sample "recordings": a few kilobytes of noise each, named in the billing file.
bill=""
for i in 1 2 3 4 5; do
  file=$demo/records/call-$i.wav
  head -c $((20000 * i)) /dev/urandom >"$file"
  bill+="$file,call-$i.wav"$'\r\n'
done
printf '%s' "$bill" >"$app/CallBill.txt"
echo "demo: 5 sample files named in $app/CallBill.txt"

if [ -n "${DISPLAY:-}" ]; then
  echo "demo: starting ftpcourier in its tray (double-click the icon for its window)"
else
  echo "demo: no display; starting ftpcourier offscreen"
  export QT_QPA_PLATFORM=offscreen
fi
setsid "$app/ftpcourier" >"$demo/ftpcourier.out" 2>&1 &
program_pid=$!
echo "demo: stop with Ctrl-C, or from another shell:"
echo "      XDG_CONFIG_HOME=$XDG_CONFIG_HOME $ctl stop"

# One line whenever the program's state changes, and one per file that arrives.
last=""
declare -A seen=()
while kill -0 "$program_pid" 2>/dev/null; do
  state=$("$ctl" status | awk -F': ' '
    $1=="FTP_OpenConnection"{c=$2} $1=="FileName"{f=$2} $1=="Kessa_sumLong"{t=$2}
    $1=="MEMO"{m=$2} END{printf "connected=%s sent=%s sending=%s last=%s", c, t, f, m}')
  if [ "$state" != "$last" ]; then
    echo "status: $state"
    last=$state
  fi
  for f in "$demo/server"/*; do
    [ -f "$f" ] || continue
    name=${f##*/}
    size=$(stat -c %s "$f")
    if [ "${seen[$name]:-}" != "$size" ] && cmp -s "$f" "$demo/records/$name"; then
      echo "arrived: $name ($size bytes, identical to the original)"
      seen[$name]=$size
    fi
  done
  sleep 1
done
status=0
wait "$program_pid" || status=$?
program_pid=
echo "demo: ftpcourier exited with status $status"
