#!/usr/bin/env bash
# Rejects #include lines that run against the layering. The build enforces most of it
# (each library exposes only its include root, src/LIB/include/LIB/, and only to the
# libraries that link it); this check adds what a compiler cannot see and says why in
# words: each library under src/ may include its own headers and the public headers of
# the libraries below it, nothing above; no include climbs out with "../"; both "..." and
# <...> forms count. The arrows are the README's (Layout): app -> desktop, courier;
# desktop -> courier, store; courier -> transfer, store; ctl -> transfer, ftp (its TLS
# words), store; transfer -> ftp, sftp, store; ftp, sftp and store -> nothing of ours but
# base, which every library may use and which uses nothing.
#   check-layering.sh [ROOT]   the tree to check (default: this repository)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

declare -A allowed=(
  [base]="base"
  [store]="store base"
  [ftp]="ftp base"
  [sftp]="sftp base"
  [transfer]="transfer ftp sftp store base"
  [courier]="courier transfer store base"
  [desktop]="desktop courier store base"
  [ctl]="ctl transfer ftp store base"
  [app]="app desktop courier ftp store base"
)
libraries="base store ftp sftp transfer courier desktop ctl app"
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'

status=0
fail() {
  echo "layering: $*" >&2
  status=1
}
while IFS= read -r file; do
  rel=${file#src/}
  layer=${rel%%/*}
  [ "$layer" = "$rel" ] && layer=app  # src/main.cpp is the wiring
  if [ -z "${allowed[$layer]+x}" ]; then
    fail "$file is in no known library (src/{${libraries// /,}}/)"
    continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    target=$(sed -E "s/$include_line.*/\\1/" <<<"${hit#*:}")
    if [[ "$target" == ../* || "$target" == */../* ]]; then
      fail "$file:$line includes \"$target\": no include climbs out of its folder with ../"
      continue
    fi
    dir=${target%%/*}
    [ "$dir" = "$target" ] && continue  # a header beside the file, or a system one
    case " $libraries " in *" $dir "*) ;; *) continue ;; esac
    case " ${allowed[$layer]} " in
      *" $dir "*) ;;
      *)
        fail "$file:$line includes \"$target\": $layer may use only ${allowed[$layer]}"
        continue
        ;;
    esac
    if [ "$dir" != "$layer" ] && [ ! -f "src/$dir/include/$target" ] &&
      [ ! -f "src/$dir/include/$target.in" ]; then  # or generated from a template there
      fail "$file:$line includes \"$target\": not a public header of $dir (src/$dir/include/$dir/)"
    fi
  done < <(grep -n -E "$include_line" "$file" || true)
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

[ "$status" = 0 ] && echo "layering: clean"
exit "$status"
