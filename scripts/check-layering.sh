#!/usr/bin/env bash
# Rejects #include lines that run against the layering: each library under src/ may include
# its own headers and those of the libraries below it, nothing above. The arrows are the
# README's (Layout): app -> desktop, courier; desktop -> courier, store; courier -> ftp,
# store; ctl -> ftp, store; ftp, sftp and store -> nothing of ours but base, which every
# library may use and which uses nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]="base"
  [store]="store base"
  [ftp]="ftp base"
  [sftp]="sftp base"
  [courier]="courier ftp store base"
  [desktop]="desktop courier store base"
  [ctl]="ctl ftp store base"
  [app]="app desktop courier ftp store base"
)
libraries="base store ftp sftp courier desktop ctl app"

status=0
while IFS= read -r file; do
  rel=${file#src/}
  layer=${rel%%/*}
  [ "$layer" = "$rel" ] && layer=app  # src/main.cpp is the wiring
  if [ -z "${allowed[$layer]+x}" ]; then
    echo "layering: $file is in no known library (src/{${libraries// /,}}/)" >&2
    status=1
    continue
  fi
  while IFS= read -r hit; do
    line=${hit%%:*}
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"${hit#*:}")
    dir=${target%%/*}
    [ "$dir" = "$target" ] && continue  # a header beside the file
    case " $libraries " in *" $dir "*) ;; *) continue ;; esac
    case " ${allowed[$layer]} " in
      *" $dir "*) ;;
      *)
        echo "layering: $file:$line includes \"$target\": $layer may use only ${allowed[$layer]}" >&2
        status=1
        ;;
    esac
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(git ls-files 'src/*.cpp' 'src/*.h')

[ "$status" = 0 ] && echo "layering: clean"
exit "$status"
