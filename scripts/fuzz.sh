#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan and UBSan) in their own build
# folder and runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/NAME/ (which holds every input that once failed). Fails on any crash, leak,
# timeout or broken property, and says where the reproducer is.
#   FUZZ_SECONDS  seconds per target (default 30); a long run: FUZZ_SECONDS=3600
#   FUZZ_JOBS     targets run side by side (default: JOBS, else nproc, at most 8)
#   FUZZ_BUILD    build folder (default: build-fuzz)
#   JOBS          parallel build jobs (default: nproc)
# Arguments: the targets to run (default: all), e.g. scripts/fuzz.sh list_line.
# New inputs that found coverage stay in FUZZ_BUILD/corpus/NAME/, not in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(stream_line control_reply reply_parse list_line billing_line fingerprint hide_password
  escape)
if [ $# -gt 0 ]; then targets=("$@"); fi
seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-$(nproc)}
fuzz_jobs=${FUZZ_JOBS:-$jobs}
if [ "$fuzz_jobs" -gt ${#targets[@]} ]; then fuzz_jobs=${#targets[@]}; fi
build=${FUZZ_BUILD:-build-fuzz}

clangxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clangxx" ]; then
  echo "fuzz: clang++ is not installed (scripts/setup.sh --tests installs it)" >&2
  exit 2
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFTPCOURIER_FUZZ=ON -DFTPCOURIER_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

# A target's options beyond the defaults: the reply reader must see lines past its 8 KiB
# limit.
options() {
  case "$1" in
    control_reply) echo "-max_len=20000" ;;
    *) echo "-max_len=4096" ;;
  esac
}

run() {
  local name=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1/"
  mkdir -p "$corpus" "$artifacts"
  # shellcheck disable=SC2046
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts" $(options "$name") "$corpus" "fuzz/corpus/$name" \
    >"$build/fuzz-$name.log" 2>&1; then
    local done runs
    # -a: the log quotes inputs, which may hold any byte.
    done=$(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$build/fuzz-$name.log" | tail -1 || true)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$name.log" | tail -1)
    echo "fuzz: $name: ${runs:-?} inputs in ${seconds} s; ${done#*DONE   }"
  else
    echo "fuzz: $name FAILED; log: $build/fuzz-$name.log" >&2
    grep -a -E 'ERROR|SUMMARY|Test unit written' "$build/fuzz-$name.log" >&2 || true
    for f in "$artifacts"*; do
      [ -e "$f" ] || continue
      echo "fuzz: reproduce with: $build/fuzz/fuzz_$name $f" >&2
      echo "fuzz: then keep it as fuzz/corpus/$name/regress-WHAT with its fix and a unit test" >&2
    done
    return 1
  fi
}

echo "== fuzz: ${targets[*]}, ${seconds} s each, $fuzz_jobs at a time"
status=0
pids=()
names=()
for name in "${targets[@]}"; do
  run "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$fuzz_jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
[ "$status" = 0 ] && echo "fuzz: clean"
exit "$status"
