#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite; then the
# same tests again in an AddressSanitizer/UBSan build (all but the slow labels: end to end,
# kill loop, soak), the fuzz targets for a short time each (scripts/fuzz.sh, FUZZ_SECONDS),
# and clang-tidy and clang-format over the sources. The include layering is checked first.
#   BUILD_DIR   build folder of the main stage (default: build)
#   CMAKE_ARGS  extra arguments for its configure step
#   QUICK=1     only the main stage
#   JOBS        parallel build and test jobs (default: nproc), for a machine shared with other work
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --tests
scripts/check-layering.sh
jobs=${JOBS:-$(nproc)}
build_dir=${BUILD_DIR:-build}

echo "== build and test ($build_dir)"
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DFTPCOURIER_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j"$jobs"
(cd "$build_dir" && ctest --output-on-failure -j"$jobs")

if [ "${QUICK:-0}" = 1 ]; then exit 0; fi

echo "== sanitizer build and test ($build_dir-asan)"
cmake -S . -B "$build_dir-asan" -DCMAKE_BUILD_TYPE=Debug -DFTPCOURIER_SANITIZE=ON -DFTPCOURIER_WERROR=ON \
  -DFTPCOURIER_BUILD_BENCH=OFF
cmake --build "$build_dir-asan" -j"$jobs"
(cd "$build_dir-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs" -LE "e2e|killloop|soak")

echo "== fuzz ($build_dir-fuzz)"
FUZZ_BUILD="$build_dir-fuzz" JOBS="$jobs" scripts/fuzz.sh

echo "== clang-tidy"
scripts/lint.sh "$build_dir"
