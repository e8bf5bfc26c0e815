#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz, clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each one after the other on a working copy of its seed corpus.
#
#   scripts/fuzz.sh                 about 60 seconds per target (what CI runs)
#   scripts/fuzz.sh 300             300 seconds per target
#   scripts/fuzz.sh --runs 10000000 that many executions per target (the long campaign), with
#                                   FUZZ_MAX_SECONDS (default 6 hours) as a safety net
#   scripts/fuzz.sh 60 time_stamp   only the targets named after the budget
#
# Working corpora, logs and crashing inputs go to fuzz/corpus-work/ (not tracked); a working
# corpus is kept between runs, so a later run goes on from what an earlier one found. Keep a
# crashing input as fuzz/regressions/<target>/<name>: tests/regression replays those.
# Exit status 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

budget=(-max_total_time=60)
if [[ $# -gt 0 ]]; then
  if [[ $1 == --runs ]]; then
    [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds | --runs N] [target...]" >&2; exit 2; }
    budget=(-runs="$2" -max_total_time="${FUZZ_MAX_SECONDS:-21600}")
    shift 2
  elif [[ $1 =~ ^[0-9]+$ ]]; then
    budget=(-max_total_time="$1")
    shift
  fi
fi
wanted=("$@")

cxx=${FUZZ_CXX:-clang++-16}
command -v "$cxx" >/dev/null || {
  echo "$cxx not found: the fuzz build needs clang-16 and libclang-rt-16-dev (scripts/install-deps.sh)" >&2
  exit 2
}

build=$root/build/fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DQUORVANE_FUZZ=ON -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "${FUZZ_JOBS:-2}"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work=$root/fuzz/corpus-work
mkdir -p "$work"
summary=()
failed=0
for exe in "$build"/fuzz/fuzz_*; do
  name=${exe##*/fuzz_}
  if ((${#wanted[@]})) && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  corpus=$work/$name
  artifacts=$work/$name-artifacts
  log=$work/$name.log
  mkdir -p "$corpus" "$artifacts"
  cp -n "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [[ -f $root/fuzz/dict/$name.dict ]] && dict=(-dict="$root/fuzz/dict/$name.dict")

  echo "== $name: ${budget[*]}"
  rc=0
  # Absolute paths throughout: some targets change their working directory.
  (cd "$work" && nice -n 10 "$exe" "${dict[@]}" "${budget[@]}" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus") >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if ((rc != 0)); then
    failed=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|invariant broken)|runtime error' "$log" | head -5 || true
    ls "$artifacts" | head -5
  fi
  summary+=("$(printf '%-18s %12s runs %8s exec/s  %s' "$name" "${runs:-?}" "${rate:-?}" \
    "$( ((rc == 0)) && echo ok || echo "FAILED (see $log)")")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
