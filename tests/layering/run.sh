#!/usr/bin/env bash
# The layering check against trees made to fail and to pass, and against this repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-layering.sh
failed=0

if out=$("$check" "$here/bad" 2>&1); then
  echo "FAIL: the bad tree passed"; failed=1
fi
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "FAIL: missing: $1"; failed=1; fi
}
expect 'src/store/Text.cpp:1 includes "courier/Courier.h": store may use only store base'
expect 'src/store/Log.cpp:1 includes "../desktop/include/desktop/StatusWindow.h": no include climbs out'
expect 'src/courier/Upload.cpp:1 includes "ftp/Client.h": courier may use only courier transfer store base'
expect 'src/courier/Upload.cpp:2 includes "transfer/FtpSession.h": not a public header of transfer'
expect 'src/extra/Orphan.cpp is in no known library'
if grep -qF 'Upload.cpp:3' <<<"$out"; then echo "FAIL: a public header was rejected"; failed=1; fi

"$check" "$here/good" >/dev/null || { echo "FAIL: the good tree was rejected"; failed=1; }
"$check" "$here/../.." >/dev/null || { echo "FAIL: this repository breaks its own layering"; failed=1; }
[ "$failed" = 0 ] && echo "layering check: as expected"
exit "$failed"
