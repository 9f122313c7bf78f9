#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the program's sources, using the compile
# commands of an existing build folder (default: build). Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build}}
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "lint: no $build_dir/compile_commands.json; configure a build first" >&2
  exit 2
fi
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  echo "lint: clang-tidy is not installed" >&2
  exit 2
fi
# The Qt sources include moc output; make sure it exists before tidy reads them.
cmake --build "$build_dir" --target ftpcourier_desktop_autogen >/dev/null 2>&1 || true
# Findings go to stdout; stderr only counts suppressed system-header warnings. The g++
# build's own warning switches (-Wno-restrict) mean nothing to clang.
git ls-files 'src/*.cpp' | xargs -P "$(nproc)" -n 4 "$tidy" -p "$build_dir" --quiet \
  --extra-arg=-Wno-unknown-warning-option \
  2> >(grep -v 'warnings generated' >&2)
# Formatting: the repository's .clang-format, on every C++ file.
format=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$format" ]; then
  echo "lint: clang-format is not installed" >&2
  exit 2
fi
git ls-files '*.cpp' '*.h' | xargs "$format" --dry-run -Werror
echo "lint: clean"
